"""What help(), editors and type checkers learn of the package: every public callable of every
module has a docstring and a signature inspect can read, and the stubs' types are precise enough
for a type checker to refuse a wrong call."""

import dataclasses
import importlib
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vkl_api

MODULES = sorted(p.stem for p in (Path(__file__).resolve().parent.parent / "src" / "vkl_api").glob("*.cpp"))


def public_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return [n for n in names if getattr(getattr(module, n), "__module__", None) == module.__name__]


def public_members():
    """(dotted name, object, kind) of each public class, function, method and property."""
    out = []
    for mod_name in MODULES:
        module = importlib.import_module(f"vkl_api.{mod_name}")
        for name in public_names(module):
            obj = getattr(module, name)
            path = f"{mod_name}.{name}"
            if not isinstance(obj, type):
                out.append((path, obj, "function"))
                continue
            out.append((path, obj, "class"))
            for key, value in vars(obj).items():
                if key.startswith("_") and key != "__init__":
                    continue
                if isinstance(value, type):
                    if value.__qualname__ == f"{obj.__qualname__}.{key}":  # a nested class (the enumerations)
                        out.append((f"{path}.{key}", value, "class"))
                    continue
                if key == "__init__" and dataclasses.is_dataclass(obj):
                    continue  # written by the dataclass machinery from the documented fields
                if isinstance(value, property):
                    out.append((f"{path}.{key}", value, "property"))
                elif isinstance(value, (staticmethod, classmethod)):
                    out.append((f"{path}.{key}", value.__func__, "function"))
                elif callable(value):
                    out.append((f"{path}.{key}", value, "function"))
    return out


MEMBERS = public_members()

# Members that carry no docstring by design: the protocol class and two of its
# checks, the transport class itself (its members are documented), and the
# superseded names of the physical actuator, which warn with their replacement.
UNDOCUMENTED = {
    "_vkl.VKL", "_vkl.VKL.check_vkl_payload_size", "vkl_over_usb.VklOverUsb",
    *(f"kavrel_actuator_real.{c}.{n}" for c in ("KavrelActuatorReal",) for n in (
        "changeAddress", "setFeedbackItems", "setFeedbackRate", "set_high_freq_feedback_items",
        "setHighFreqFeedbackItems", "set_high_freq_feedback_rate", "setHighFreqFeedbackRate",
        "set_low_freq_feedback_items", "setLowFreqFeedbackItems", "set_low_freq_feedback_rate",
        "setLowFreqFeedbackRate", "getItemsBlocking", "reset_encoder_position")),
}


@pytest.mark.parametrize("path, obj, kind", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_public_member_has_a_docstring_and_an_inspectable_signature(path, obj, kind):
    doc = obj.__doc__ if kind != "class" else vars(obj).get("__doc__")
    if path in UNDOCUMENTED:
        assert doc is None, f"{path} should carry no docstring"
    else:
        assert isinstance(doc, str) and doc.strip(), f"{path} has no docstring"
    if kind != "function":
        return
    sig = inspect.signature(obj)
    # What inspect falls back to for a callable object that states no signature.
    if str(sig) == "(*args, **kwargs)":
        assert "__signature__" in dir(obj), f"{path} has no signature of its own"


def test_every_undocumented_member_exists():
    assert UNDOCUMENTED <= {path for path, _, _ in MEMBERS}


def test_every_module_is_covered():
    covered = {path.split(".")[0] for path, _, _ in MEMBERS}
    assert covered == set(MODULES)


@pytest.mark.parametrize("member, section", [
    ("kavrel_actuator_virtual.KavrelActuatorVirtual.step", "Returns"),
    ("kavrel_actuator_virtual.KavrelActuatorVirtual.step", "Raises"),
    ("kavrel_actuator_real.KavrelActuatorReal.change_torque_setpoint", "Parameters"),
    ("vkl_over_usb.VklOverUsb.connect", "Raises"),
])
def test_docstrings_are_in_numpy_sections(member, section):
    mod, *attrs = member.split(".")
    obj = importlib.import_module(f"vkl_api.{mod}")
    for a in attrs:
        obj = getattr(obj, a)
    assert f"\n{section}\n{'-' * len(section)}\n" in obj.__doc__


def run_mypy(tmp_path, source):
    pytest.importorskip("mypy")
    (tmp_path / "snippet.py").write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    package_parent = Path(vkl_api.__path__[0]).parent
    if package_parent.name != "site-packages":
        env["MYPYPATH"] = str(package_parent)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--python-executable", sys.executable, "snippet.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)


def test_type_checker_refuses_a_port_that_is_not_text(tmp_path):
    proc = run_mypy(tmp_path, """
        from vkl_api.vkl_over_usb import VklOverUsb
        VklOverUsb(port=123)
    """)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    snippet = [line for line in proc.stdout.splitlines() if line.startswith("snippet.py:")]
    assert len(snippet) == 1 and snippet[0].startswith(
        'snippet.py:3: error: Argument "port" to "VklOverUsb" has incompatible type "int"'), proc.stdout


def test_type_checker_knows_the_feedback_map_by_its_enumeration(tmp_path):
    proc = run_mypy(tmp_path, """
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        a = KavrelActuatorVirtual()
        fb = a.step(steps=2)
        reveal_type(fb)
        a.set_feedback_items(["POSITION_FB"])
        a.send_ping(timeout=1.0)
    """)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    snippet = [line for line in proc.stdout.splitlines() if line.startswith("snippet.py:")]
    assert snippet == [
        'snippet.py:5: note: Revealed type is "dict[vkl_api._kavrel_actuator_base.KavrelActuatorBase.VKL_Items, '
        'float]"',
        'snippet.py:6: error: List item 0 has incompatible type "str"; expected "VKL_Items"  [list-item]',
    ], proc.stdout
