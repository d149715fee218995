"""Running out of memory: every entry of the modules ends in MemoryError or succeeds.

Each case runs in a fresh interpreter whose address space is limited to a little above
what it uses once the case is set up (``RLIMIT_AS``): a C++ exception that left one of
the interpreter's slots or C functions there would end the process ("terminate called
after throwing an instance of 'std::bad_alloc'").  The series the cases work on hold
8 M values (64 MiB as doubles), far more than the room left, so any copy of them fails.

Emptying or cutting a series whose storage a buffer view reads copies only what stays:
those cases must succeed, and the view keep its values.

Skipped under the sanitizers: AddressSanitizer reserves terabytes of address space.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("VKL_SANITIZED") == "1",
                                reason="the sanitizers reserve more address space than any limit leaves")

N = 8_000_000
ROOM = 16 << 20  # address space left above use when the limit is set

_SCRIPT = textwrap.dedent("""
    import collections, itertools, json, pickle, resource, sys
    from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog

    N, ROOM, setup, action = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]

    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    log = VirtualActuatorLog()
    s = log.pos_fb
    view = None
    actuator = None
    if setup in ("filled", "viewed"):
        s.extend(itertools.repeat(0.25, N))
        s[0], s[-1] = 1.0, 2.0
    if setup == "viewed":
        view = memoryview(s)
    if setup == "actuator":
        actuator = KavrelActuatorVirtual(address=0x10)
        actuator.set_actuator("VKL_REF_TWIN")
        actuator.connect()
        actuator.start()
        actuator.step(steps=10)
    import gc
    gc.collect()
    gc.disable()  # (a collection could take the room the case needs)

    actions = {
        "clear": lambda: s.clear(),
        "del-first": lambda: s.__delitem__(0),
        "del-head": lambda: s.__delitem__(slice(0, len(s) - 10)),
        "del-tail": lambda: s.__delitem__(slice(10, None)),
        "del-middle": lambda: s.__delitem__(slice(10, len(s) - 10)),
        "append": lambda: collections.deque(map(s.append, itertools.repeat(0.5, N // 2)), maxlen=0),
        "append-other-type": lambda: s.append("text"),
        "extend": lambda: s.extend(itertools.repeat(0.5, N)),
        "set-item": lambda: s.__setitem__(5, 0.75),
        "set-other-type": lambda: s.__setitem__(5, "text"),
        "tolist": lambda: s.tolist(),
        "read-slice": lambda: s[1:],
        "repr": lambda: repr(s),
        "compare": lambda: s == list(itertools.repeat(0.25, 3)),
        "contains": lambda: 7.0 in s,
        "count": lambda: s.count(0.25),
        "pickle": lambda: pickle.dumps(s),
        "memoryview": lambda: memoryview(s).release(),
        "step": lambda: actuator.step(steps=400_000),
    }
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + ROOM, hard))
    try:
        actions[action]()
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    kept = None
    if view is not None:
        kept = [len(view), view[0], view[1], view[-1]]
        view.release()
    if actuator is not None:
        rows = len(actuator.telemetry_log.time)
        assert {len(getattr(actuator.telemetry_log, n)) for n in ("T_fb", "pos_fb", "enable")} == {rows}
        actuator.disconnect()
    print(json.dumps({"outcome": outcome, "kept": kept, "len": len(s), "head": s[:2] if len(s) else []}))
""")


def run_case(setup, action):
    proc = subprocess.run([sys.executable, "-c", _SCRIPT, str(N), str(ROOM), setup, action],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


EITHER = {"ok", "MemoryError"}


@pytest.mark.parametrize("setup, action", [
    ("viewed", "del-first"),
    ("viewed", "append"),
    ("viewed", "append-other-type"),
    ("viewed", "set-other-type"),
    ("filled", "del-first"),
    ("filled", "append"),
    ("filled", "append-other-type"),
    ("filled", "extend"),
    ("filled", "set-item"),
    ("filled", "tolist"),
    ("filled", "read-slice"),
    ("filled", "repr"),
    ("filled", "compare"),
    ("filled", "contains"),
    ("filled", "count"),
    ("filled", "pickle"),
    ("filled", "memoryview"),
    ("empty", "memoryview"),
    ("actuator", "step"),
])
def test_entry_ends_in_memory_error_or_success(setup, action):
    got = run_case(setup, action)
    assert got["outcome"] in EITHER, got
    if setup == "viewed":
        # whatever happened to the series, the view reads the block it was given
        assert got["kept"] == [N, 1.0, 0.25, 2.0]


@pytest.mark.parametrize("action, length, head", [
    ("clear", 0, []),
    ("del-head", 10, [0.25, 0.25]),
    ("del-tail", 10, [1.0, 0.25]),
    ("del-middle", 20, [1.0, 0.25]),
])
def test_emptying_or_cutting_a_viewed_series_copies_only_what_stays(action, length, head):
    got = run_case("viewed", action)
    assert got == {"outcome": "ok", "kept": [N, 1.0, 0.25, 2.0], "len": length, "head": head}

