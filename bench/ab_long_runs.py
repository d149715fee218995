#!/usr/bin/env python3
"""Long-run tick cost of two builds, in alternating rounds.

    .venv/bin/python bench/ab_long_runs.py STAGE_A STAGE_B [--rounds 6] [--steps 200000]

Each round runs, for each build in turn (the order alternating from round to
round), a fresh interpreter with that build's staged package on its path, which
times step(steps=N) on the reference twin's variant (tests/twins_build.py, one
library for both builds) without feedback items and with four items and a
callback at 1 kHz: the best of three runs, each on a fresh log, in the process's
CPU time per tick (user and system: the kernel's page zeroing for new log storage
included, as bench_virtual_actuator.py counts it).  Printed: each round's figures
and, per build, the median and the spread (lowest to highest) of the rounds.
Pin it to quiet cores (taskset) and compare the medians against the spreads.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

CHILD = r"""
import json, sys, time
lib, bindings, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog

def make(fed):
    a = KavrelActuatorVirtual(address=0x20)
    a.set_actuator_from_paths(lib, bindings)
    a.connect(); a.start()
    a.change_position_setpoint(0.5)
    a.step()
    if fed:
        i = a.VKL_Items
        a.set_feedback_items([i.POSITION_FB, i.SPEED_FB, i.TORQUE_FB, i.IQ_FB])
        a.set_feedback_callback(lambda address, fb: None)
    return a

def ns_per_tick(a):
    best = float("inf")
    for _ in range(3):
        a.telemetry_log = VirtualActuatorLog()
        t0 = time.process_time()
        a.step(steps=steps)
        best = min(best, (time.process_time() - t0) / steps * 1e9)
    return best

print(json.dumps({"plain": ns_per_tick(make(False)), "fed": ns_per_tick(make(True))}))
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("stages", nargs=2)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--steps", type=int, default=200_000)
    args = ap.parse_args()
    from twins_build import SCALAR_VARIANTS, build_twin

    with tempfile.TemporaryDirectory() as work:
        lib, bindings = build_twin(Path(work) / "reference", model="B", **SCALAR_VARIANTS["reference"])
        results = {s: [] for s in args.stages}
        for r in range(args.rounds):
            order = args.stages if r % 2 == 0 else args.stages[::-1]
            for stage in order:
                env = {**os.environ, "PYTHONPATH": stage}
                out = subprocess.run([sys.executable, "-c", CHILD, str(lib), str(bindings), str(args.steps)],
                                     env=env, check=True, capture_output=True, text=True).stdout
                results[stage].append(json.loads(out.strip().splitlines()[-1]))
                print(f"round {r}: {stage}: {results[stage][-1]}", flush=True)
    for stage, rows in results.items():
        for key in ("plain", "fed"):
            xs = sorted(row[key] for row in rows)
            print(f"{stage}  {key:5s}  median {xs[len(xs) // 2]:7.1f} ns/tick  spread {xs[0]:.1f}-{xs[-1]:.1f}")


if __name__ == "__main__":
    main()
