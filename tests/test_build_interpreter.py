"""The build is for CPython 3.13 only: configuring it with another interpreter stops with a message
naming the interpreter found and the one it needs, before anything is compiled.

The other interpreters are this one with its version (or its free-threading flag) reported
differently by a sitecustomize module, which is what CMake's FindPython asks the interpreter."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VENV_BIN = Path(sys.executable).parent
CMAKE = shutil.which("cmake", path=os.pathsep.join([str(VENV_BIN), os.environ.get("PATH", "")]))
NINJA = shutil.which("ninja", path=os.pathsep.join([str(VENV_BIN), os.environ.get("PATH", "")]))

pytestmark = pytest.mark.skipif(CMAKE is None, reason="needs cmake")

SITECUSTOMIZE = {
    "3.12": "import sys\nsys.version_info = (3, 12, 8, 'final', 0)\n",
    "3.14": "import sys\nsys.version_info = (3, 14, 0, 'final', 0)\n",
    "free-threaded": (
        "import sysconfig\n"
        "_get = sysconfig.get_config_var\n"
        "sysconfig.get_config_var = lambda name: 1 if name == 'Py_GIL_DISABLED' else _get(name)\n"
    ),
    "3.13": "",
}


def configure(tmp_path, case):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITECUSTOMIZE[case])
    python = tmp_path / "python3"
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{site}" exec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["PATH"] = os.pathsep.join([str(VENV_BIN), env.get("PATH", "")])
    cmd = [CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={python}"]
    if NINJA:
        cmd += ["-G", "Ninja"]
    return python, subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("case, found", [("3.12", "CPython 3.12.8"), ("3.14", "CPython 3.14.0")])
def test_other_version_stops_the_configuration(tmp_path, case, found):
    python, proc = configure(tmp_path, case)
    assert proc.returncode != 0
    # CMake wraps the message's lines; the words are what matters.
    text = " ".join(proc.stderr.split())
    assert (f"vkl_api is built and tested for CPython 3.13 only, but the interpreter found is {found} "
            f"({python}).") in text, proc.stderr
    assert not (tmp_path / "build" / "build.ninja").exists()


def test_free_threaded_build_stops_the_configuration(tmp_path):
    python, proc = configure(tmp_path, "free-threaded")
    assert proc.returncode != 0
    text = " ".join(proc.stderr.split())
    assert f"is not built for the free-threaded CPython build ({python})" in text, proc.stderr


@pytest.mark.skipif(importlib.util.find_spec("nanobind") is None, reason="needs nanobind in this environment")
def test_cpython_313_is_configured(tmp_path):
    # The same wrapper around this interpreter, reporting what it is: the checks let it through.
    _, proc = configure(tmp_path, "3.13")
    assert proc.returncode == 0, proc.stdout + proc.stderr
