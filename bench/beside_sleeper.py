#!/usr/bin/env python3
"""A long step beside a thread that sleeps 1 ms at a time, against Python's own loop beside it.

    .venv/bin/python bench/beside_sleeper.py STAGE [STAGE ...] [--rounds 8] [--steps 1000000]
        [--python-loops N] [--prime] [--slices]

Each round runs, for each staged build in turn (the order alternating from round to round), four
fresh interpreters with that build's package on its path, one timed run each: `step(steps=STEPS)`
on the shipped reference twin and a fresh `VirtualActuatorLog`, alone and beside a thread doing
`while not stop: time.sleep(0.001)` (the two in alternating order), then a plain-Python busy loop
of PYTHON_LOOPS additions alone and beside the same thread.  Fresh interpreters, because a log
made after another one was dropped fills the storage that one left, already backed: only the
first long run of a process meets fresh pages.  A round's figure is the ratio of the two speeds
(the share of its speed a run keeps beside the thread) and the thread's wake-ups per second
during the run (wall-clock time), with the longest it went between two wake-ups (a sleep of 1 ms
and the wait for the lock).  Beside them, where a long step's time went: the stepping
thread's time in user mode and in the kernel (backing the log's new pages), and the rest, spent
waiting (for the lock, handed over); with --slices, its slices (the hand-over's calls counted).

The kernel's share varies most: it backs the log's new pages (huge pages, each zeroed at its first
touch; where none is free, memory is compacted first, in the faulting call, and on a virtual
machine the host may have to back the page as well).  For a million ticks it ranges here from
40 ms to over a second from one process to the next, alone or beside the thread alike: the
first step process of a pair pays most (medians of 430-1100 ms over four series of rounds,
against 60-410 ms for the second), and the ratio of a pair follows its order.  Hence also the share kept with the kernel's time set aside (the
wall-clock time less the stepping thread's time in the kernel, alone against beside): the time
the run's own code and its hand-overs decide.  With --prime each timed long step follows a
process that ran the same step untimed, giving back the memory the timed one will take.

Printed: each round's figures and, per build, the median and the spread (lowest to highest) of
the rounds' ratios, the median and the worst of the wake-ups, and the ticks per second alone.
This machine's speed drifts from run to run (two speed bands, other jobs): only a difference
beyond the spreads is a difference.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, resource, sys, threading, time
what, steps, beside, count_slices = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4] == "1"

class Sleeper:
    def __init__(self):
        self.wakes = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        time.sleep(0.01)

    def run(self):
        last = time.perf_counter()
        self.longest = 0.0
        while not self.stop:
            time.sleep(0.001)
            self.wakes += 1
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def end(self):
        self.stop = True
        self.thread.join()

if what == "step":
    from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
    a = KavrelActuatorVirtual(address=0x20)
    a.set_actuator("VKL_REF_TWIN")
    a.connect(); a.start()
    a.change_position_setpoint(0.5)
    a.step()
    a.telemetry_log = VirtualActuatorLog()
    def work():
        a.step(steps=steps)
    if count_slices:
        # Between slices a long step calls a Python function that does nothing, under a name of
        # its own: its calls are the slices (less one).
        M = sys.monitoring
        M.use_tool_id(3, "slices")
        offers = [0]
        def started(code, offset):
            if code.co_name != "offer_interpreter_lock":
                return M.DISABLE
            offers[0] += 1
        M.register_callback(3, M.events.PY_START, started)
        M.set_events(3, M.events.PY_START)
else:
    def work():
        x = 0
        for i in range(steps):
            x += i
s = Sleeper() if beside else None
w0 = s.wakes if s else 0
if s:
    s.longest = 0.0
r0 = resource.getrusage(resource.RUSAGE_THREAD)
t0 = time.perf_counter()
work()
dt = time.perf_counter() - t0
r1 = resource.getrusage(resource.RUSAGE_THREAD)
wakes = (s.wakes - w0) / dt if s else 0.0
longest = s.longest if s else 0.0
if s:
    s.end()
# The running thread's own time: in user mode (ticks, slice set-up), in the kernel (backing new
# log pages, for a long step), and the rest of the wall-clock time, spent waiting (for the lock
# once handed over, or off the processor); its waits by count (voluntary context switches).
user, kernel = r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime
print(json.dumps({"s": dt, "wakes": wakes, "longest": longest, "user": user, "sys": kernel, "wait": dt - user - kernel,
                  "switches": r1.ru_nvcsw - r0.ru_nvcsw, "slices": offers[0] + 1 if count_slices and what == "step" else 0}))
"""


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("stages", nargs="+")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--steps", type=int, default=1_000_000)
    ap.add_argument("--python-loops", type=int, default=20_000_000)
    ap.add_argument("--prime", action="store_true",
                    help="before each timed long step, the same step untimed in a process of its own")
    ap.add_argument("--slices", action="store_true", help="count a long step's slices (sys.monitoring)")
    args = ap.parse_args()
    results = {s: [] for s in args.stages}

    def run(stage, what, steps, beside):
        if what == "step" and args.prime:
            run_child(stage, "step", steps, False)
        return run_child(stage, what, steps, beside)

    def run_child(stage, what, steps, beside):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(Path(stage).resolve()), str(HERE)])}
        out = subprocess.run([sys.executable, "-c", CHILD, what, str(steps), "1" if beside else "0",
                              "1" if args.slices else "0"], env=env,
                             check=True, capture_output=True, text=True, cwd=HERE.parent).stdout
        return json.loads(out.strip().splitlines()[-1])

    for r in range(args.rounds):
        order = args.stages if r % 2 == 0 else args.stages[::-1]
        for stage in order:
            row = {}
            for what, steps in (("step", args.steps), ("python", args.python_loops)):
                got = {}
                for beside in ((False, True) if r % 2 == 0 else (True, False)):
                    got[beside] = run(stage, what, steps, beside)
                row[what] = {"kept": got[False]["s"] / got[True]["s"], "wakes": got[True]["wakes"],
                             "longest": got[True]["longest"],
                             "alone_per_s": steps / got[False]["s"], "alone": got[False], "beside": got[True],
                             "kept_own": (got[False]["s"] - got[False]["sys"]) / (got[True]["s"] - got[True]["sys"])}
            results[stage].append(row)
            s, p = row["step"], row["python"]
            print(f"round {r}: {stage}: step kept {s['kept'] * 100:.1f}% ({s['wakes']:.0f} wake-ups/s, "
                  f"{s['alone_per_s'] / 1e6:.2f} M ticks/s alone); python kept {p['kept'] * 100:.1f}% "
                  f"({p['wakes']:.0f} wake-ups/s); the thread's longest wait beside the step "
                  f"{s['longest'] * 1e3:.1f} ms, beside python {p['longest'] * 1e3:.1f} ms", flush=True)
            for side in ("alone", "beside"):
                g = s[side]
                print(f"    step {side:6s}: {g['s'] * 1e3:6.0f} ms = user {g['user'] * 1e3:4.0f} + kernel "
                      f"{g['sys'] * 1e3:5.0f} + waiting {g['wait'] * 1e3:5.1f} ms; {g['switches']} waits"
                      + (f", {g['slices']} slices" if args.slices else ""), flush=True)
    for stage, rows in results.items():
        for name in ("step", "python"):
            kept = [row[name]["kept"] * 100 for row in rows]
            wakes = [row[name]["wakes"] for row in rows]
            longest = [row[name]["longest"] * 1e3 for row in rows]
            print(f"{stage}: {name:6s} kept median {median(kept):.1f}% spread {min(kept):.1f}-{max(kept):.1f}%; "
                  f"wake-ups/s median {median(wakes):.0f}, worst {min(wakes):.0f} (best {max(wakes):.0f}); "
                  f"the thread's longest wait median {median(longest):.1f} ms, spread "
                  f"{min(longest):.1f}-{max(longest):.1f}")
        for side in ("alone", "beside"):
            parts = {k: [row["step"][side][k] * 1e3 for row in rows] for k in ("s", "user", "sys", "wait")}
            print(f"{stage}: step {side:6s} medians: {median(parts['s']):.0f} ms = user {median(parts['user']):.0f} "
                  f"(spread {min(parts['user']):.0f}-{max(parts['user']):.0f}), kernel {median(parts['sys']):.0f} "
                  f"(spread {min(parts['sys']):.0f}-{max(parts['sys']):.0f}), waiting {median(parts['wait']):.1f} "
                  f"(spread {min(parts['wait']):.1f}-{max(parts['wait']):.1f}) ms")
        # The kernel's time by the run's place in its pair: the pairs alternate their order.
        by_place = {(side, place): [] for side in ("alone", "beside") for place in ("first", "second")}
        for r, row in enumerate(rows):
            for side in ("alone", "beside"):
                place = "first" if (side == "alone") == (r % 2 == 0) else "second"
                by_place[side, place].append(row["step"][side]["sys"] * 1e3)
        print(f"{stage}: step kernel time by place in the pair, medians: " + ", ".join(
            f"{side} {place} {median(xs):.0f} ms" for (side, place), xs in by_place.items()))
        own = [row["step"]["kept_own"] * 100 for row in rows]
        print(f"{stage}: step   kept, the kernel's time set aside: median {median(own):.1f}% spread "
              f"{min(own):.1f}-{max(own):.1f}%")
        alone = [row["step"]["alone_per_s"] / 1e6 for row in rows]
        print(f"{stage}: step alone median {median(alone):.2f} M ticks/s spread {min(alone):.2f}-{max(alone):.2f}")


if __name__ == "__main__":
    main()
