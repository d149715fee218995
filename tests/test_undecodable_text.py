"""Names, paths, keys and models holding text UTF-8 cannot carry.

``os.fsdecode`` turns an undecodable file name into a str with lone surrogates
("\\udcff"). Every entry that takes a name gives what plain Python gives for
such a str: the same exception (or the same answer: a module has no attribute
of that name, ctypes' UnicodeEncodeError is a ValueError), never a crash.

Each case runs in a child interpreter, so a crash fails its own row and not the
run; the child reports what the call returned or raised.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

B = "\udcff"           # a whole name of one undecodable byte
M = "Fil\udcffter"     # a surrogate in the middle of a name

PRELUDE = textwrap.dedent("""
    import json, logging, os, sys
    from pathlib import Path
    import vkl_api._twin_catalog as tc
    import vkl_api._twin_engine as te
    import vkl_api.kavrel_actuator_virtual as kv
    import vkl_api.kavrel_cli as cli
    import vkl_api.vkl_over_usb as usb

    B, M = "\\udcff", "Fil\\udcffter"
    ref = tc.resolve_dtwin_artifacts("VKL_REF_TWIN")
    LIB, BIND = str(ref.library), str(ref.py_bindings)

    class Records(logging.Handler):
        def __init__(self):
            super().__init__()
            self.messages = []
        def emit(self, record):
            self.messages.append(record.getMessage())

    records = Records()
    logger = logging.getLogger("undecodable." + B)
    logger.addHandler(records)
    logger.propagate = False

    def wrapper():
        return te.ActuatorWrapper(LIB, BIND)

    def actuator():
        a = kv.KavrelActuatorVirtual(address=0x10)
        a.set_actuator_from_paths(LIB, BIND)
        return a

    class Item:
        name = "NOT_AN_ITEM"
        def __str__(self):
            return "Items." + B

    made = []

    def undecodable_dir(target):
        # A directory whose name holds the byte 0xff, linked to the target.
        root = Path(os.environ["TMPDIR"]) / ("u%d" % os.getpid())
        root.mkdir(exist_ok=True)
        made.append(target)
        link = os.path.join(os.fsencode(root), b"d\\xff%d" % len(made))
        os.symlink(os.fsencode(target), link)
        return Path(os.fsdecode(link))
""")


def run_case(code):
    """Run ``code`` (an expression) in a child; (outcome, detail, log) where
    outcome is "returned" with the value's repr or the exception type's name."""
    script = PRELUDE + textwrap.dedent(f"""
        try:
            value = {code}
            out = ["returned", repr(value)]
        except BaseException as e:
            out = [type(e).__name__, str(e)]
        print(json.dumps(out + [records.messages]))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                       env=os.environ.copy())
    assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


# (entry, expression, outcome, text expected in the value/message or log, or None)
CASES = [
    # Twin engine: names looked up on the twin's bindings.
    ("engine._decode_optional_c_string", "wrapper()._decode_optional_c_string(B)", "returned", "'unknown'"),
    ("engine._decode_optional_c_string mid", "wrapper()._decode_optional_c_string(M)", "returned", "'unknown'"),
    ("engine._bind_optional_global type", "wrapper()._bind_optional_global(B, 'x')", "returned", "None"),
    ("engine._bind_optional_global type mid", "wrapper()._bind_optional_global(M, 'Filter')", "returned", "None"),
    ("engine._bind_optional_global symbol", "wrapper()._bind_optional_global('Filter_type', B)", "returned", "None"),
    ("engine._bind_optional_global symbol mid", "wrapper()._bind_optional_global('Filter_type', M)",
     "returned", "None"),
    ("engine.ActuatorWrapper library", "te.ActuatorWrapper(B, BIND)", "FileNotFoundError", None),
    ("engine.ActuatorWrapper bindings", "te.ActuatorWrapper(LIB, B)", "ImportError", B),
    ("engine._load_isolated", "wrapper()._load_isolated(Path(B), Path(BIND))", "FileNotFoundError", None),
    ("engine.ActuatorWrapper undecodable directory",
     "type(te.ActuatorWrapper(str(undecodable_dir(Path(LIB).parent) / Path(LIB).name),"
     " str(undecodable_dir(Path(BIND).parent) / Path(BIND).name)).get_motor_model()).__name__",
     "returned", "'str'"),
    # Twin catalog: models, roots and library files.
    ("catalog.resolve_dtwin_artifacts model", "tc.resolve_dtwin_artifacts(B)", "FileNotFoundError", repr(B)),
    ("catalog.resolve_dtwin_artifacts model mid", "tc.resolve_dtwin_artifacts(M)", "FileNotFoundError", repr(M)),
    ("catalog.resolve_dtwin_artifacts undecodable root",
     "tc.resolve_dtwin_artifacts('VKL_REF_TWIN', undecodable_dir(Path(BIND).parent.parent)).library.name",
     "returned", "VKL_REF_TWIN"),
    ("catalog.list_available_dtwin_artifacts undecodable root",
     "tc.list_available_dtwin_artifacts(undecodable_dir(Path(BIND).parent.parent))", "returned", "VKL_REF_TWIN"),
    ("catalog.load_actuator_library_data", "tc.load_actuator_library_data(B)", "FileNotFoundError", B),
    ("catalog.load_actuator_library", "tc.load_actuator_library(M)", "FileNotFoundError", M),
    ("catalog.get_actuator_spec library", "tc.get_actuator_spec('x', B)", "FileNotFoundError", B),
    ("catalog.list_available_actuators", "tc.list_available_actuators(B)", "FileNotFoundError", B),
    ("catalog.ActuatorSpec", "tc.ActuatorSpec(M).name", "returned", repr(M)),
    # Simulated actuator: models, paths, keys and items.
    ("virtual.set_actuator model", "kv.KavrelActuatorVirtual().set_actuator(B)", "FileNotFoundError", repr(B)),
    ("virtual.set_actuator model mid", "kv.KavrelActuatorVirtual().set_actuator(M)", "FileNotFoundError", repr(M)),
    ("virtual.set_actuator library", "kv.KavrelActuatorVirtual().set_actuator('x', B)", "FileNotFoundError", B),
    ("virtual.set_actuator root", "kv.KavrelActuatorVirtual().set_actuator('x', None, B)",
     "FileNotFoundError", None),
    ("virtual.set_actuator_from_paths library", "kv.KavrelActuatorVirtual().set_actuator_from_paths(B, BIND)",
     "FileNotFoundError", None),
    ("virtual.set_actuator_from_paths bindings", "kv.KavrelActuatorVirtual().set_actuator_from_paths(LIB, M)",
     "ImportError", M),
    ("virtual.discover_available_actuators",
     "kv.KavrelActuatorVirtual.discover_available_actuators(undecodable_dir(Path(BIND).parent.parent))",
     "returned", "VKL_REF_TWIN"),
    ("virtual.model", "setattr(kv.KavrelActuatorVirtual(), 'model', B)", "returned", "None"),
    ("virtual._read_path", "actuator()._read_path(B)", "AttributeError", B),
    ("virtual._read_path mid", "actuator()._read_path('inp.' + M)", "AttributeError", M),
    ("virtual._get_filter_cutoff", "actuator()._get_filter_cutoff(B)", "returned", "nan"),
    ("virtual._get_item_value", "actuator()._get_item_value(Item())", "KeyError",
     repr("Items." + B)[1:-1]),
    ("virtual log repr", "repr(type('L', (kv.VirtualActuatorLog,), {'__qualname__': M})())", "returned",
     repr(M + "(enable=[], ")[1:-1]),
    # Transport and its logging: a port name.
    ("usb.VklOverUsb port", "usb.VklOverUsb(B, logger=logger) is not None", "returned",
     "Couldn't connect to port " + B),
    ("usb.connect port mid", "usb.VklOverUsb(connect_on_init=False, logger=logger).connect(M)", "returned",
     "Couldn't connect to port " + M),
    # Command line, in the child's process: a port name from the arguments.
    ("cli.main port", "(sys.argv.__setitem__(slice(None), ['vkl-api', 'params', '-p', B, '-a', '16']),"
     " cli.main())", "returned", None),
]


@pytest.mark.parametrize("code, outcome, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_undecodable_text_gives_what_python_gives(code, outcome, text):
    got, detail, log = run_case(code)
    assert got == outcome, detail
    if text is not None:
        assert text in detail or any(text in m for m in log), (detail, log)
