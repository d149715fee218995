"""What sharing the interpreter lock costs a long step on a fresh log, beside Python's own loop.

Run from the worktree root against a development build, for example:

    PYTHONPATH=$PWD/build/dev/stage .venv/bin/python bench/bench_lock_sharing.py [--pairs 16]
        [--steps 300000] [--no-prime] [--slices]
    .venv/bin/python bench/bench_lock_sharing.py STAGE [STAGE ...]     (staged builds side by side)

A thread that sleeps 1 ms at a time (`while not stop: time.sleep(0.001)`) asks for the lock a
thousand times a second.  Each pair runs in a fresh interpreter and times, back to back, the
same work alone and beside that thread (the two in alternating order from pair to pair):

  * step: `step(steps=STEPS)` on the reference twin, each time into a fresh
    `VirtualActuatorLog` (the first one kept, so that the second meets new storage too: a log
    made after another was dropped takes over storage already backed);
  * python: a plain-Python loop of additions, as long as a step alone.

A pair's figure is the share of its speed the work keeps beside the thread.  Printed and
reported: the medians over the pairs, the thread's wake-ups a second (median and worst) and the
longest it went between two wake-ups (a 1 ms sleep and the wait for the lock), and where the
stepping thread's time went: in user mode (ticks, slice set-up), in the kernel (backing the new
log's pages, with the lock given up) and waiting (for the lock, once handed over).

Before each timed step the pages it will take are first touched and given back, untimed
(--no-prime: not).  On a virtual machine the host backs the guest's memory on its first touch,
and a guest kernel that reports free memory to the host has it backed again when taken anew:
there a fresh huge page costs up to 5 ms instead of 0.1, alone and beside the thread alike, and
the kernel's share of a step varies tenfold from one process to the next.  Primed, the step's
fresh pages cost what zeroing them costs, as on a machine of its own.  This machine's speed
also drifts between two bands from second to second: only medians over many pairs tell, and
only differences beyond the spread.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

from _report import figure

GROUP = "lock sharing"
# Primed for each timed step: its log's rows (about 490 bytes a tick) and the whole huge pages
# its columns back ahead, with room to spare.
PRIME_BYTES_PER_TICK = 1200

CHILD = r"""
import json, mmap, resource, sys, threading, time
steps, prime, first_beside, count = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3] == "1", sys.argv[4] == "1"

class Sleeper:
    # Sleeps 1 ms at a time, counting its wake-ups and the longest time between two.
    def __init__(self):
        self.wakes, self.longest, self.stop = 0, 0.0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        time.sleep(0.01)

    def run(self):
        last = time.perf_counter()
        while not self.stop:
            time.sleep(0.001)
            now = time.perf_counter()
            self.wakes, self.longest, last = self.wakes + 1, max(self.longest, now - last), now

    def end(self):
        self.stop = True
        self.thread.join()

def prime_pages(nbytes):
    # Touched and given back: the step's fresh pages then come from memory the host backs.
    m = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    m.madvise(mmap.MADV_HUGEPAGE)
    for i in range(0, nbytes, 4096):
        m[i] = 1
    m.close()

from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
a = KavrelActuatorVirtual(address=0x20)
a.set_actuator("VKL_REF_TWIN")
a.connect(); a.start()
a.change_position_setpoint(0.5)
a.step()
M = sys.monitoring
M.use_tool_id(3, "slices")
offers = [0]
def started(code, offset):
    # Between slices a long step calls a Python function that does nothing, under a name of its
    # own: its calls count the slices (less one).
    if code.co_name != "offer_interpreter_lock":
        return M.DISABLE
    offers[0] += 1
M.register_callback(3, M.events.PY_START, started)
kept, loops = [], [0]

def step():
    kept.append(a.telemetry_log)
    a.telemetry_log = VirtualActuatorLog()
    M.set_events(3, M.events.PY_START if count else 0)
    a.step(steps=steps)
    M.set_events(3, 0)

def python():
    x = 0
    for i in range(loops[0]):
        x += i

def timed(work, beside):
    offers[0] = 0
    s = Sleeper() if beside else None
    r0, t0 = resource.getrusage(resource.RUSAGE_THREAD), time.perf_counter()
    work()
    dt, r1 = time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_THREAD)
    if s:
        s.end()
    user, kernel = r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime
    return {"s": dt, "wakes": s.wakes / dt if s else 0.0, "longest": s.longest if s else 0.0,
            "user": user, "sys": kernel, "wait": dt - user - kernel, "slices": offers[0] + 1 if count else 0}

# The loop's length: as long as a step alone takes (measured on storage already there).
t0 = time.perf_counter(); python_probe = 2_000_000; loops[0] = python_probe; python()
per_loop = (time.perf_counter() - t0) / python_probe
t0 = time.perf_counter(); a.step(steps=steps // 4); per_tick = (time.perf_counter() - t0) / (steps // 4)
loops[0] = int(steps * per_tick / per_loop)
order = (True, False) if first_beside else (False, True)
if prime:
    # Room for both timed steps' logs, touched at once, once the memory the last process gave
    # back has been reported to the host (a guest kernel reports free memory 2 s after it was
    # freed, taking with it what was touched here meanwhile).
    time.sleep(2.5)
    prime_pages(2 * steps * %(PRIME_BYTES_PER_TICK)d)
out = {}
for name, work in (("step", step), ("python", python)):
    got = {beside: timed(work, beside) for beside in order}
    out[name] = {"alone": got[False], "beside": got[True]}
print(json.dumps(out))
""" % {"PRIME_BYTES_PER_TICK": PRIME_BYTES_PER_TICK}


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def run_pair(stage, p, args):
    env = dict(os.environ)
    if stage:
        env["PYTHONPATH"] = str(Path(stage).resolve())
    out = subprocess.run([sys.executable, "-c", CHILD, str(args.steps), "0" if args.no_prime else "1",
                          "1" if p % 2 else "0", "1" if args.slices else "0"],
                         check=True, capture_output=True, text=True, env=env).stdout
    row = json.loads(out.strip().splitlines()[-1])
    s, py = row["step"], row["python"]
    print(f"pair {p}{': ' + stage if stage else ''}: step kept {s['alone']['s'] / s['beside']['s'] * 100:5.1f}% "
          f"({s['beside']['wakes']:.0f} wake-ups/s, longest wait {s['beside']['longest'] * 1e3:.1f} ms), "
          f"python kept {py['alone']['s'] / py['beside']['s'] * 100:5.1f}% "
          f"({py['beside']['wakes']:.0f} wake-ups/s, longest wait {py['beside']['longest'] * 1e3:.1f} ms)",
          flush=True)
    for side in ("alone", "beside"):
        g = s[side]
        print(f"    step {side:6s}: {g['s'] * 1e3:5.0f} ms = user {g['user'] * 1e3:4.0f} + kernel "
              f"{g['sys'] * 1e3:4.0f} + waiting {g['wait'] * 1e3:5.1f} ms"
              + (f"; {g['slices']} slices" if args.slices else ""), flush=True)
    return row


def summary(rows, args, label, report):
    def kept(name):
        return [r[name]["alone"]["s"] / r[name]["beside"]["s"] * 100 for r in rows]

    def beside(name, key, pick=median):
        return pick([r[name]["beside"][key] for r in rows])

    per_m = 1e6 / args.steps
    step_kept, python_kept = median(kept("step")), median(kept("python"))
    wakes, worst_wakes = beside("step", "wakes"), beside("step", "wakes", min)
    longest, python_longest = beside("step", "longest", max) * 1e3, beside("python", "longest", max) * 1e3
    print(f"{label}step kept median {step_kept:.1f}% (spread {min(kept('step')):.1f}-{max(kept('step')):.1f}%), "
          f"python kept median {python_kept:.1f}% (spread {min(kept('python')):.1f}-{max(kept('python')):.1f}%)")
    print(f"{label}wake-ups/s beside the step: median {wakes:.0f}, worst {worst_wakes:.0f} "
          f"(beside python: median {beside('python', 'wakes'):.0f}); longest wait beside the step: worst "
          f"{longest:.1f} ms, median {beside('step', 'longest') * 1e3:.1f} ms (beside python: worst {python_longest:.1f} ms)")
    parts = {}
    for side in ("alone", "beside"):
        parts[side] = {k: median([r["step"][side][k] for r in rows]) * per_m
                       for k in ("s", "user", "sys", "wait", "slices")}
        q = parts[side]
        print(f"{label}step {side:6s} per 1M ticks, medians: {q['s'] * 1e3:.0f} ms = user {q['user'] * 1e3:.0f} + "
              f"kernel {q['sys'] * 1e3:.0f} + waiting {q['wait'] * 1e3:.1f} ms"
              + (f"; {q['slices']:.0f} slices" if args.slices else ""))
    if not report:
        return
    prime = "primed" if not args.no_prime else "not primed"
    figure(GROUP, f"long step on a fresh log beside a thread sleeping 1 ms: speed kept (median, {prime})",
           step_kept, "%", target=">= 95", met=step_kept >= 95, beside=f"plain-Python loop {python_kept:.1f} %")
    figure(GROUP, "the sleeping thread's wake-ups beside a long step, worst pair", worst_wakes, "/s",
           target=">= 150", met=worst_wakes >= 150, beside=f"median {wakes:.0f} /s")
    figure(GROUP, "the sleeping thread's longest wait beside a long step, worst pair", longest, "ms",
           beside=f"beside the plain-Python loop {python_longest:.1f} ms")
    for key, what in (("user", "user time"), ("sys", "kernel time (backing fresh pages)"),
                      ("wait", "waiting (lock handed over)")):
        figure(GROUP, f"long step beside the thread, {what} per 1M ticks", parts["beside"][key] * 1e3, "ms",
               beside=f"alone {parts['alone'][key] * 1e3:.1f} ms")
    if args.slices:
        figure(GROUP, "long step beside the thread, slices per 1M ticks", parts["beside"]["slices"], "",
               beside=f"alone {parts['alone']['slices']:.0f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("stages", nargs="*",
                    help="staged builds to compare, a pair of each in turn (the order alternating); "
                         "none: the package on this interpreter's path, with its figures reported")
    ap.add_argument("--pairs", type=int, default=16)
    ap.add_argument("--steps", type=int, default=300_000)
    ap.add_argument("--no-prime", action="store_true", help="leave the host's first touch in the timed steps")
    ap.add_argument("--slices", action="store_true",
                    help="count a long step's slices (a monitoring callback each, which costs a little)")
    args = ap.parse_args()
    stages = args.stages or [None]
    rows = {stage: [] for stage in stages}
    for p in range(args.pairs):
        for stage in (stages if p % 2 == 0 else stages[::-1]):
            rows[stage].append(run_pair(stage, p, args))
    for stage in stages:
        summary(rows[stage], args, f"{stage}: " if stage else "", report=stage is None)


if __name__ == "__main__":
    main()
