"""Speed and telemetry size of KavrelActuatorVirtual.step, on every plain-scalar twin variant.

Run from the worktree root against a development build, for example:

    PYTHONPATH=$PWD/build/dev/stage .venv/bin/python bench/bench_virtual_actuator.py

The variants are the compiled twins of tests/twins_build.py's SCALAR_VARIANTS (the
reference twin's C source with its fields declared in other C types, optional fields
present or absent); building them needs a C compiler.  For each variant, side by side in
one run:
  * the bare C loop over the same library's ``DT_step`` (twins/twin_step_loop.c, built
    next to the staged package as ``vkl_twin_step_loop`` or compiled here);
  * ``step(steps=N)`` without feedback items, and with four items and a callback at the
    default divider (every 20th tick, 1 kHz on a 20 kHz twin); the loop's own cost per
    tick is the tick time minus the bare loop's (on the reference twin also with the
    callback at 500, 100 and 10 Hz);
  * ``step(load=..., steps=1)`` per call, with three feedback items;
  * telemetry bytes per tick: the resident-set growth over the second half of a long
    run (what each further tick costs, without the constant per-column rounding to
    whole pages), measured in a fresh interpreter per variant so that no storage kept
    from an earlier run is reused, beside what the series' column types need (8 bytes
    per float or integer value, 1 per boolean).  Large columns grow in 2 MiB mappings
    that are made resident a huge page at a time, so a window of a few million ticks
    sees a whole number of those pages per column: the figure of a short window is
    off by up to a page per column either way, and longer runs
    (``--telemetry-runs 1000000 10000000``: the reference twin, each run in a fresh
    interpreter, over the whole run and over its second half) come closer to the
    lasting cost;
and, on the reference twin, one-tick calls of twelve actuators stepped in turn (a robot
simulated in lockstep with its controller), measured beside the plain-Python rendition of
``step`` and of the wrapper's step (bench_virtual_generic's PlainActuator over a PlainTwin) on
the same twin library, their runs interleaved; and a long run beside a thread that waits for
the interpreter (sleeping 1 ms at a time, as a logger or a GUI would): its wake-ups per
second during the run (beside those it gets while the interpreter's own loop runs Python
code; also the worst of three longer runs, beside the worst of three such loops), and the
run's ticks per second with and without it, in adjacent pairs of runs (wall-clock
time: handing the interpreter over is part of the run's time; the cost is the median of the
pairs' ratios).
Times are the process's CPU time (user and system, the kernel's page zeroing for new log
storage included) and the bare loop's too, so other load on the machine distorts them less.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from _report import figure

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from twins_build import SCALAR_VARIANTS, build_twin  # noqa: E402
from bench_virtual_generic import PlainActuator, PlainLog, PlainTwin, new_wrapper  # noqa: E402
from vkl_api._twin_catalog import resolve_dtwin_artifacts  # noqa: E402
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog  # noqa: E402

TARGET_LOOP_NS = 300.0
TARGET_LOOP_ITEMS_NS = 300.0
# A one-tick call against the plain-Python rendition's: at most this share of it.
TARGET_ONE_TICK_SHARE = 1 / 15
TARGET_LOCKSTEP_SHARE = 1 / 10
TARGET_BYTES_SLACK = 0.05
TARGET_YIELD_COST = 0.02
# A thread sleeping 1 ms at a time beside a long run: at the default switch interval (5 ms) the
# interpreter's own loop lets it in about 155 times a second (1 ms asleep, 5 ms waiting for the
# lock before asking for it).
TARGET_WAKES = 150.0
SERIES = [n for n in VirtualActuatorLog.__slots__ if n not in ("TIME_STEP", "time_start")]
GROUP = "simulated actuator"


def make_actuator(paths) -> KavrelActuatorVirtual:
    act = KavrelActuatorVirtual(address=0x20)
    act.set_actuator_from_paths(*paths)
    act.connect()
    act.start()
    act.change_position_setpoint(0.5)
    act.step()
    return act


def fed_actuator(paths, rate=None) -> KavrelActuatorVirtual:
    """Four feedback items and a callback, at the default divider or at `rate` Hz."""
    act = make_actuator(paths)
    items = act.VKL_Items
    act.set_feedback_items([items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB, items.IQ_FB])
    calls = []
    act.set_feedback_callback(lambda address, fb: calls.append(1))
    if rate is not None:
        act.set_feedback_rate(rate)
    return act


def ns_per_tick(act: KavrelActuatorVirtual, steps: int, repeats: int) -> float:
    """Best of several runs, each on a fresh log (so the log's growth is paid)."""
    best = float("inf")
    for _ in range(repeats):
        act.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        act.step(steps=steps)
        best = min(best, (time.process_time() - t0) / steps * 1e9)
    act.telemetry_log = VirtualActuatorLog()
    return best


def ns_per_one_tick_call(act: KavrelActuatorVirtual, calls: int, repeats: int) -> float:
    best = float("inf")
    step = act.step
    for _ in range(repeats):
        act.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        for _ in range(calls):
            step(load=0.1, steps=1)
        best = min(best, (time.process_time() - t0) / calls * 1e9)
    act.telemetry_log = VirtualActuatorLog()
    return best


def lockstep_actuators(n_actuators: int, plain: bool) -> list:
    """`n_actuators` reference twins with three items, built or plain-Python."""
    acts = []
    items = KavrelActuatorVirtual.VKL_Items
    three = [items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB]
    for k in range(n_actuators):
        if plain:
            act = PlainActuator(PlainTwin(new_wrapper(resolve_dtwin_artifacts("VKL_REF_TWIN"))), 0x20 + k)
            act._feedback_items = list(three)
        else:
            act = KavrelActuatorVirtual(address=0x20 + k)
            act.set_actuator("VKL_REF_TWIN")
            act.connect()
            act.start()
            act.set_feedback_items(list(three))
        acts.append(act)
    return acts


def ns_per_lockstep_call(acts: list, calls: int) -> float:
    """One run of one-tick calls with the actuators stepped in turn, on fresh logs."""
    for act in acts:
        act.telemetry_log = PlainLog() if isinstance(act, PlainActuator) else VirtualActuatorLog()
    steps = [act.step for act in acts]
    rounds = max(1, calls // len(acts))
    t0 = time.process_time()
    for _ in range(rounds):
        for step in steps:
            step(load=0.1, steps=1)
    return (time.process_time() - t0) / (rounds * len(acts)) * 1e9


def lockstep_pair(n_actuators: int, calls: int, repeats: int) -> tuple[float, float]:
    """Best ns per call of the built and the plain-Python actuators, runs interleaved
    (the plain ones get a tenth of the calls: the figure is per call)."""
    built, plain = lockstep_actuators(n_actuators, False), lockstep_actuators(n_actuators, True)
    b = p = float("inf")
    for _ in range(repeats):
        b = min(b, ns_per_lockstep_call(built, calls))
        p = min(p, ns_per_lockstep_call(plain, max(n_actuators, calls // 10)))
    return b, p


class Waiter:
    """A thread that sleeps 1 ms at a time and counts its wake-ups."""

    def __init__(self):
        self.wakes = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        time.sleep(0.01)

    def _run(self):
        while not self._stop:
            time.sleep(0.001)
            self.wakes += 1

    def stop(self):
        self._stop = True
        self._thread.join()


def python_loop_wakes_per_s(seconds: float = 0.5) -> float:
    """A waiting thread's wake-ups per second while the interpreter's own loop runs Python code."""
    w = Waiter()
    w0, t0 = w.wakes, time.perf_counter()
    x = 0
    while time.perf_counter() - t0 < seconds:
        for i in range(1000):
            x += i
    rate = (w.wakes - w0) / (time.perf_counter() - t0)
    w.stop()
    return rate


def wakes_during_long_runs(steps: int, runs: int = 3) -> list[float]:
    """The waiting thread's wake-ups per second during each of `runs` long runs on the reference
    twin (wall-clock time), each on a fresh log."""
    act = make_actuator_named("VKL_REF_TWIN")
    rates = []
    for _ in range(runs):
        act.telemetry_log = VirtualActuatorLog()
        w = Waiter()
        w0, t0 = w.wakes, time.perf_counter()
        act.step(steps=steps)
        rates.append((w.wakes - w0) / (time.perf_counter() - t0))
        w.stop()
    return rates


def beside_a_waiting_thread(steps: int, pairs: int) -> dict:
    """Runs on the reference twin, alone and beside a waiting thread, in adjacent pairs (the
    order alternating): the cost is the median of the pairs' ratios, which the machine's drift
    from one pair to the next leaves alone."""
    act = make_actuator_named("VKL_REF_TWIN")
    alone, beside, ratios, wakes = [], [], [], []
    for k in range(pairs):
        pair = {}
        for with_waiter in ((False, True) if k % 2 == 0 else (True, False)):
            act.telemetry_log = VirtualActuatorLog()
            w = Waiter() if with_waiter else None
            w0 = w.wakes if w else 0
            t0 = time.perf_counter()
            act.step(steps=steps)
            dt = time.perf_counter() - t0
            if w:
                wakes.append((w.wakes - w0) / dt)
                w.stop()
            pair[with_waiter] = dt
        alone.append(steps / pair[False])
        beside.append(steps / pair[True])
        ratios.append(pair[False] / pair[True])

    def median(xs):
        return sorted(xs)[len(xs) // 2]

    return {"alone": median(alone), "beside": median(beside), "cost": 1 - median(ratios), "wakes": median(wakes)}


def make_actuator_named(model: str) -> KavrelActuatorVirtual:
    act = KavrelActuatorVirtual(address=0x20)
    act.set_actuator(model)
    act.connect()
    act.start()
    act.change_position_setpoint(0.5)
    act.step()
    return act


def step_loop_executable() -> Path | None:
    import vkl_api

    stage = Path(vkl_api.__file__).resolve().parent.parent
    built = stage.parent / "bench" / "vkl_twin_step_loop"
    src = ROOT / "twins" / "twin_step_loop.c"
    if built.exists() and built.stat().st_mtime >= src.stat().st_mtime:
        return built
    cc = shutil.which("cc") or shutil.which("gcc")
    if not src.exists() or cc is None:
        return None
    out = Path(tempfile.mkdtemp()) / "vkl_twin_step_loop"
    subprocess.run([cc, "-O2", str(src), "-o", str(out), "-ldl"], check=True)
    return out


def bare_ns_per_tick(exe: Path, act: KavrelActuatorVirtual, library: Path, steps: int, repeats: int) -> float:
    """The bare loop over the same library, with Enable and ControlType placed as its
    bindings declare them."""
    inp_type = type(act.actuator.inp)
    place = [f"{getattr(inp_type, f).offset}:{dict(inp_type._fields_)[f]._type_}" for f in ("Enable", "ControlType")]
    best = float("inf")
    for _ in range(repeats):
        out = subprocess.run([str(exe), str(library), str(steps), "7", *place], check=True,
                             capture_output=True, text=True).stdout
        m = re.search(r"ticks_per_s=([0-9.eE+]+)", out)
        if m:
            best = min(best, 1e9 / float(m.group(1)))
    return best


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def telemetry_child(paths, steps: int) -> None:
    """Run in a fresh interpreter: print the resident growth per tick over the second
    half of `steps` ticks and over all of them (from an empty log), and what the
    columns' types need per tick, as JSON."""
    act = make_actuator(paths)
    act.telemetry_log = VirtualActuatorLog()
    half = steps // 2
    start = rss_bytes()
    act.step(steps=half)
    before = rss_bytes()
    act.step(steps=half)
    end = rss_bytes()
    log = act.telemetry_log
    need = sum(memoryview(getattr(log, n)).itemsize for n in SERIES)
    print(json.dumps({"rss": (end - before) / half, "whole": (end - start) / (2 * half), "need": need}))


def telemetry_per_tick(lib: Path, bindings: Path, steps: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--telemetry-child", str(lib), str(bindings), str(steps)],
                         check=True, capture_output=True, text=True, cwd=Path(__file__).parent).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=200_000, help="ticks per timed step() call")
    ap.add_argument("--calls", type=int, default=100_000, help="one-tick step() calls per timed run")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--long-run", type=int, default=4_000_000, help="ticks of the telemetry size run")
    ap.add_argument("--variants", nargs="*", default=list(SCALAR_VARIANTS), help="names from SCALAR_VARIANTS")
    ap.add_argument("--telemetry-runs", nargs="*", type=int, default=[], metavar="TICKS",
                    help="also the telemetry size of the reference twin over runs of these lengths")
    ap.add_argument("--telemetry-child", nargs=3, metavar=("LIB", "BINDINGS", "STEPS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.telemetry_child:
        lib, bindings, steps = args.telemetry_child
        telemetry_child((lib, bindings), int(steps))
        return

    exe = step_loop_executable()
    work = Path(tempfile.mkdtemp(prefix="vkl_bench_twins_"))
    print(f"{args.steps} ticks per step() call, {args.calls} one-tick calls, best of {args.repeats}; "
          f"loop cost = tick time - bare C loop's tick time, same library, same run")
    header = (f"{'variant':24} {'bare':>7} {'no items':>9} {'own':>7} {'4 items+cb':>11} {'own':>7} "
              f"{'1-tick call':>12} {'B/tick':>7} {'need':>5}")
    print(header)
    reference = None  # (library, bindings, bare ns, own ns at 1 kHz) of the reference twin
    try:
        for name in args.variants:
            lib, bindings = build_twin(work / name, model="B", **SCALAR_VARIANTS[name])
            plain = make_actuator((lib, bindings))
            plain_ns = ns_per_tick(plain, args.steps, args.repeats)
            fed_ns = ns_per_tick(fed_actuator((lib, bindings)), args.steps, args.repeats)
            one = make_actuator((lib, bindings))
            items = one.VKL_Items
            one.set_feedback_items([items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB])
            one_ns = ns_per_one_tick_call(one, args.calls, args.repeats)
            bare_ns = bare_ns_per_tick(exe, plain, lib, max(args.steps, 2_000_000), args.repeats) if exe else None
            size = telemetry_per_tick(lib, bindings, args.long_run)

            own_plain = plain_ns - bare_ns if bare_ns else float("nan")
            own_fed = fed_ns - bare_ns if bare_ns else float("nan")
            print(f"{name:24} {bare_ns or float('nan'):7.1f} {plain_ns:9.1f} {own_plain:7.1f} {fed_ns:11.1f} "
                  f"{own_fed:7.1f} {one_ns:12.1f} {size['rss']:7.1f} {size['need']:5d}")
            if name == "reference":
                reference = (lib, bindings, bare_ns, own_fed)
            beside = f"bare C loop {bare_ns:.1f} ns/tick" if bare_ns else None
            if bare_ns:
                figure(GROUP, f"loop cost per tick, no items [{name}]", own_plain, "ns",
                       target=f"<= {TARGET_LOOP_NS:.0f}", met=own_plain <= TARGET_LOOP_NS, beside=beside)
                figure(GROUP, f"loop cost per tick, 4 items + callback at 1 kHz [{name}]", own_fed, "ns",
                       target=f"<= {TARGET_LOOP_ITEMS_NS:.0f}", met=own_fed <= TARGET_LOOP_ITEMS_NS, beside=beside)
            figure(GROUP, f"step(load=..., steps=1) per call, 3 items [{name}]", one_ns, "ns")
            limit = size["need"] * (1 + TARGET_BYTES_SLACK)
            figure(GROUP, f"telemetry bytes per tick (resident growth) [{name}]", size["rss"], "B",
                   target=f"<= {limit:.0f} (column types need {size['need']})", met=size["rss"] <= limit)
        if reference:
            # The callback at slower rates: runs of 40 to 2,000 ticks between callbacks.
            lib, bindings, bare_ns, own_1k = reference
            parts = []
            for rate in (500, 100, 10):
                ns = ns_per_tick(fed_actuator((lib, bindings), rate), args.steps, args.repeats)
                own = ns - bare_ns if bare_ns else float("nan")
                parts.append(f"{rate} Hz {ns:.1f} (own {own:.1f})")
                figure(GROUP, f"loop cost per tick, 4 items + callback at {rate} Hz [reference]", own, "ns",
                       beside=f"at 1 kHz {own_1k:.1f} ns" if bare_ns else None)
            print("reference, 4 items + callback at slower rates, ns per tick: " + "; ".join(parts))
        if args.telemetry_runs:
            lib, bindings = build_twin(work / "telemetry", model="B", **SCALAR_VARIANTS["reference"])
        for ticks in args.telemetry_runs:
            size = telemetry_per_tick(lib, bindings, ticks)
            print(f"reference, telemetry over {ticks} ticks: resident growth {size['whole']:.1f} B/tick over the "
                  f"whole run, {size['rss']:.1f} B/tick over its second half; column types need {size['need']}")
            figure(GROUP, f"telemetry bytes per tick (resident growth over {ticks} ticks) [reference]",
                   size["whole"], "B", beside=f"second half {size['rss']:.1f} B, column types need {size['need']}")
        for n in (1, 12):
            built_ns, plain_ns = lockstep_pair(n, args.calls, args.repeats)
            share = TARGET_ONE_TICK_SHARE if n == 1 else TARGET_LOCKSTEP_SHARE
            what = "one actuator" if n == 1 else f"{n} actuators stepped in turn"
            print(f"{what}, step(load=..., steps=1) with 3 items: {built_ns:.1f} ns per call, "
                  f"plain Python {plain_ns:.1f} ns (1/{plain_ns / built_ns:.1f})")
            label = "" if n == 1 else f", {n} actuators in turn"
            figure(GROUP, f"step(load=..., steps=1) per call, 3 items{label} [reference]", built_ns, "ns",
                   target=f"<= 1/{round(1 / share)} of plain Python ({plain_ns * share:.0f})",
                   met=built_ns <= plain_ns * share, beside=f"plain Python {plain_ns:.0f} ns")
        threads = beside_a_waiting_thread(args.steps * 2, args.repeats * 6)
        loop_wakes = python_loop_wakes_per_s()
        # Worst of three: a run that misses the waiter's requests shows as a low one.
        run_wakes = wakes_during_long_runs(args.steps * 10)
        loop_runs = [python_loop_wakes_per_s() for _ in range(3)]
        print(f"waiting thread's wake-ups per second, three long runs ({args.steps * 10} ticks): "
              + ", ".join(f"{r:.0f}" for r in run_wakes)
              + "; Python's own loop: " + ", ".join(f"{r:.0f}" for r in loop_runs))
        figure(GROUP, "waiting thread's wake-ups per second during a long run, worst of three [reference]",
               min(run_wakes), "/s", target=f">= {TARGET_WAKES:.0f}", met=min(run_wakes) >= TARGET_WAKES,
               beside=f"Python's own loop, worst of three {min(loop_runs):.0f}/s")
        cost = threads["cost"]
        print(f"long runs ({args.steps * 2} ticks, medians of {args.repeats * 6} pairs) beside a thread waiting for the interpreter: "
              f"{threads['wakes']:.0f} wake-ups/s (Python's own loop: {loop_wakes:.0f}); "
              f"{threads['alone'] / 1e6:.2f} M ticks/s alone, {threads['beside'] / 1e6:.2f} M beside it "
              f"({cost:+.1%})")
        figure(GROUP, "waiting thread's wake-ups per second during a long run [reference]", threads["wakes"], "/s",
               beside=f"Python's own loop {loop_wakes:.0f}/s")
        figure(GROUP, "long run, ticks per second alone [reference]", threads["alone"] / 1e6, "M/s")
        figure(GROUP, "long run, ticks per second beside a waiting thread [reference]", threads["beside"] / 1e6,
               "M/s", beside=f"alone {threads['alone'] / 1e6:.2f} M/s")
        figure(GROUP, "cost of handing the interpreter over during a long run [reference]", cost * 100, "%",
               target=f"<= {TARGET_YIELD_COST:.0%}", met=cost <= TARGET_YIELD_COST)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"targets: own cost <= {TARGET_LOOP_NS:.0f} ns without items, <= {TARGET_LOOP_ITEMS_NS:.0f} ns with "
          f"4 items + callback; one-tick call <= 1/{round(1 / TARGET_ONE_TICK_SHARE)} of plain Python's "
          f"(1/{round(1 / TARGET_LOCKSTEP_SHARE)} with 12 actuators in turn); telemetry within "
          f"{TARGET_BYTES_SLACK:.0%} of what the column types need")
    if exe is None:
        print("bare C loop over DT_step: not available (no vkl_twin_step_loop and no C compiler)")


if __name__ == "__main__":
    main()
