#!/usr/bin/env python3
"""Instructions per operation on the hot roads, counted by callgrind.

    PYTHONPATH=<build>/stage .venv/bin/python bench/count_instructions.py [road ...]

Each road runs twice under `valgrind --tool=callgrind` in a fresh interpreter,
with N and 2N operations; the difference of the calling thread's instruction
counts, divided by N, is one operation's cost, the Python loop that makes the
calls included (the same loop for every build, so two builds compare exactly).
Instruction counts do not move with the machine's load, where wall-clock
figures do; they say nothing of cache misses or waits.  String hashing is
fixed (PYTHONHASHSEED=0) so that dictionaries probe alike from run to run, and
the switch interval is long, so that a long step is not cut into slices whose
length follows the (valgrind-slowed) clock.

They do move with where objects land: the interpreter's attribute cache of
classes is indexed by the address of the name looked up, so in one layout of
memory two lookups made every operation may evict each other every time (a
few hundred instructions an operation, for no work of the code measured),
and any change to what is allocated before (even elsewhere) moves that.  Each
road is therefore counted under LAYOUTS layouts (the program allocates a
different number of small strings first) and the least count is the figure;
the spread is shown beside it.

Roads: setpoint (a physical actuator's change_position_setpoint with its gains,
written to a drained pseudo-terminal through the serial transport), one_tick
(a simulated actuator's step() of one tick), long_run (ticks of one long step,
no feedback items), long_run_items (the same with four items and a feedback
callback).
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

PRELUDE = """
import os, sys, threading, tty, select
N = int(sys.argv[1])
sys.setswitchinterval(100.0)  # no hand-over slices: their length follows the clock
"""

ROADS = {
    "setpoint": (2000, """
from vkl_api.vkl_over_usb import VklOverUsb
from vkl_api.kavrel_actuator_real import KavrelActuatorReal
master, slave = os.openpty()
tty.setraw(master); tty.setraw(slave)
def drain():
    while True:
        select.select([master], [], [])
        os.read(master, 1 << 16)
threading.Thread(target=drain, daemon=True).start()
t = VklOverUsb(os.ttyname(slave))
a = KavrelActuatorReal(t, 0x10)
a.change_position_setpoint(0.0)
f = a.change_position_setpoint
for i in range(N):
    f(0.001 * i, 1.0, 2.0, 3.0, 4.0, 5.0)
os._exit(0)
"""),
    "one_tick": (2000, """
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
a = KavrelActuatorVirtual(address=0x10)
a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
a.step(steps=10)
step = a.step
for i in range(N):
    step()
os._exit(0)
"""),
    "long_run": (20000, """
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
a = KavrelActuatorVirtual(address=0x10)
a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
a.step(steps=10)
a.step(steps=N)
os._exit(0)
"""),
    "long_run_items": (20000, """
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
a = KavrelActuatorVirtual(address=0x10)
a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
I = a.VKL_Items
a.set_feedback_rate(a.Rates.RATE_1KHZ)
a.set_feedback_items([I.POSITION_FB, I.SPEED_FB, I.TORQUE_SENS, I.POSITION_REF])
a.set_feedback_callback(lambda *args: None)
a.step(steps=10)
a.step(steps=N)
os._exit(0)
"""),
}


def thread_one_count(program, n):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
                        sys.executable, "-c", PRELUDE + program, str(n)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env={**os.environ, "PYTHONHASHSEED": "0"})
        files = sorted(glob.glob(out + "*"))
        # The main thread's file is the one of thread 1.
        main = [f for f in files if re.search(r"-0*1$", f)] or files[:1]
        with open(main[0]) as fh:
            for line in fh:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("no count in callgrind's output")


LAYOUTS = 4


def per_operation(program, n):
    counts = []
    for k in range(LAYOUTS):
        laid = f"_layout = [str(i) * 7 for i in range({k * 37})]\n" + program
        a, b = thread_one_count(laid, n), thread_one_count(laid, 2 * n)
        counts.append((b - a) / n)
    return min(counts), max(counts)


def main(argv):
    roads = argv or list(ROADS)
    for road in roads:
        n, program = ROADS[road]
        least, most = per_operation(program, n)
        print(f"{road:16s} {least:10.0f} instructions per operation  (up to {most:.0f} in another layout)")


if __name__ == "__main__":
    main(sys.argv[1:])
