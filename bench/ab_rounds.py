#!/usr/bin/env python3
"""One user-visible operation timed on two staged builds, in alternating rounds.

    .venv/bin/python bench/ab_rounds.py STAGE_A STAGE_B OPERATION [--rounds 6]

Operations:
  setpoint  change_position_setpoint with its five gains, us per command: to a
            transport whose send_VKL does nothing ("null") and through a VklOverUsb
            to a pseudo-terminal drained by a thread ("pty") (bench_actuator_real.py)
  generic   the simulated actuator's generic road, ns per tick, for each case of
            bench_virtual_generic.py, without items ("<case>") and with four items
            and a callback at 1 kHz ("<case> +items")
  long_run  the native road's long runs on the shipped reference twin, ns of CPU
            time (user and system, the kernel's page zeroing for new log storage
            included) per tick of step(steps=200000), each run on a fresh log:
            without items ("plain") and with four items and a callback at 1 kHz
            ("fed"), and in calls of 5,000 ticks on one log ("plain, calls of 5000")
  one_tick  step(load=..., steps=1) with three feedback items, ns of CPU time per
            call: one actuator, and twelve stepped in turn

Each round runs, for each build in turn (the order alternating from round to round),
a fresh interpreter with that build's staged package on its path, which prints the
best of several timed runs of each figure.  Printed: each round's figures and, per
build and figure, the median and the spread (lowest to highest) of the rounds, then
the gain of the median of A over B beside the larger of the two spreads.  This machine's
wall-clock times vary from run to run: a gain inside the spread is no gain a user sees.
Pin it to quiet cores (taskset -c 6,7).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SETPOINT = r"""
import json
from bench_actuator_real import ADDRESS, DrainedPty, NullTransport, best_of
from vkl_api.kavrel_actuator_real import KavrelActuatorReal
from vkl_api.vkl_over_usb import VklOverUsb
n = 20000

def per_command(a):
    f = a.change_position_setpoint
    f(0.0)  # the mode is set from here on
    def loop(k):
        for i in range(k):
            f(0.001 * i, 1.0, 2.0, 3.0, 4.0, 5.0)
    return best_of(loop, n, repeats=7) / n * 1e6

out = {"null": per_command(KavrelActuatorReal(NullTransport(), ADDRESS))}
line = DrainedPty()
transport = VklOverUsb(line.port)
try:
    out["pty"] = per_command(KavrelActuatorReal(transport, ADDRESS))
finally:
    transport.disconnect()
    line.close()
print(json.dumps(out))
"""

GENERIC = r"""
import json
from bench_virtual_generic import CASES, ITEMS, MODEL, build_actuator, configure, new_wrapper, run_once
from vkl_api._twin_catalog import resolve_dtwin_artifacts
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
paths = resolve_dtwin_artifacts(MODEL)
out = {}
for name, (cls_of, twin_of, change) in CASES.items():
    for items in ([], ITEMS):
        a = build_actuator(cls_of(KavrelActuatorVirtual), twin_of(new_wrapper(paths)))
        configure(a, items)
        out[name + (" +items" if items else "")] = min(run_once(a, change, False, 20000) for _ in range(5))
print(json.dumps(out))
"""

LONG_RUN = r"""
import json, time
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
steps = 200000

def actuator(fed):
    a = KavrelActuatorVirtual(address=0x20)
    a.set_actuator("VKL_REF_TWIN")
    a.connect(); a.start()
    a.change_position_setpoint(0.5)
    a.step()
    if fed:
        i = a.VKL_Items
        a.set_feedback_items([i.POSITION_FB, i.SPEED_FB, i.TORQUE_FB, i.IQ_FB])
        a.set_feedback_callback(lambda address, fb: None)
    return a

def per_tick(a):
    best = float("inf")
    for _ in range(3):
        a.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        a.step(steps=steps)
        best = min(best, (time.process_time() - t0) / steps * 1e9)
    return best

def per_tick_in_calls(a, calls=40, each=5000):
    best = float("inf")
    for _ in range(3):
        a.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        for _ in range(calls):
            a.step(steps=each)
        best = min(best, (time.process_time() - t0) / (calls * each) * 1e9)
    return best

print(json.dumps({"plain": per_tick(actuator(False)), "fed": per_tick(actuator(True)),
                  "plain, calls of 5000": per_tick_in_calls(actuator(False))}))
"""

ONE_TICK = r"""
import json, time
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
calls = 100000

def actuator():
    a = KavrelActuatorVirtual(address=0x20)
    a.set_actuator("VKL_REF_TWIN")
    a.connect(); a.start()
    a.change_position_setpoint(0.5)
    i = a.VKL_Items
    a.set_feedback_items([i.POSITION_FB, i.SPEED_FB, i.TORQUE_FB])
    a.step()
    return a

def per_call(acts):
    best = float("inf")
    for _ in range(5):
        for a in acts:
            a.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        for _ in range(calls // len(acts)):
            for a in acts:
                a.step(load=0.1, steps=1)
        best = min(best, (time.process_time() - t0) / calls * 1e9)
    return best

print(json.dumps({"one actuator": per_call([actuator()]), "12 in turn": per_call([actuator() for _ in range(12)])}))
"""

OPERATIONS = {"setpoint": (SETPOINT, "us"), "generic": (GENERIC, "ns"), "long_run": (LONG_RUN, "ns"),
              "one_tick": (ONE_TICK, "ns")}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("stages", nargs=2)
    ap.add_argument("operation", choices=OPERATIONS)
    ap.add_argument("--rounds", type=int, default=6)
    args = ap.parse_args()
    child, unit = OPERATIONS[args.operation]
    results = {s: [] for s in args.stages}
    for r in range(args.rounds):
        order = args.stages if r % 2 == 0 else args.stages[::-1]
        for stage in order:
            env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(Path(stage).resolve()), str(HERE)])}
            out = subprocess.run([sys.executable, "-c", child], env=env, check=True, capture_output=True,
                                 text=True, cwd=HERE.parent).stdout
            results[stage].append(json.loads(out.strip().splitlines()[-1]))
            figures = ", ".join(f"{k} {v:.3f}" for k, v in results[stage][-1].items())
            print(f"round {r}: {stage}: {figures}", flush=True)
    a, b = args.stages
    for key in results[a][0]:
        stats = {}
        for stage in args.stages:
            xs = sorted(row[key] for row in results[stage])
            med = xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2
            stats[stage] = (med, xs[0], xs[-1])
            print(f"{key:32s} {stage}: median {med:9.3f} {unit}  spread {xs[0]:.3f}-{xs[-1]:.3f} "
                  f"({xs[-1] - xs[0]:.3f})")
        gain = stats[b][0] - stats[a][0]
        spread = max(hi - lo for _, lo, hi in stats.values())
        print(f"{key:32s} gain of A over B: {gain:+.3f} {unit} ({gain / stats[b][0] * 100:+.1f}%), "
              f"widest spread {spread:.3f} {unit}")


if __name__ == "__main__":
    main()
