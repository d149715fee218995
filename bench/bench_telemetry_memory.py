"""Memory the simulated actuator's telemetry keeps, beside a plain-Python log of lists.

Run from the worktree root against a development build, for example:

    PYTHONPATH=$PWD/build/dev/stage .venv/bin/python bench/bench_telemetry_memory.py

Each case runs in a fresh interpreter on the reference twin and reports the growth of the
resident set over the case (``/proc/self/statm``) against the values the logs then hold,
counted as doubles (8 bytes each, 65 series a row): its ratio to them, and the resident
bytes per value held.  Beside each, the same case with ``PlainActuator`` over the same
twin library (bench_virtual_generic: the tick written plainly, its log a ``PlainLog`` of
Python lists, a float object and a list slot per value):

  * rotation: a recorder thread swaps in a fresh log whenever the current one holds
    ``--rotate`` rows and keeps the old ones, while the main thread runs one
    ``step(steps=--rotation-steps)``;
  * long step: one ``step(steps=--long-steps)`` on a fresh log;
  * fleet: twelve actuators, each stepped ``--fleet-steps`` ticks in one call.

Targets: in the rotation case the growth stays within 1.5 times the values plus 32 MiB,
and no case keeps more than the plain-Python log does.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from _report import figure

GROUP = "telemetry memory"
MIB = 1 << 20
N_SERIES = 65
ROTATION_FACTOR, ROTATION_SLACK = 1.5, 32 * MIB


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def built_actuator():
    from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog

    act = KavrelActuatorVirtual(address=0x20)
    act.set_actuator("VKL_REF_TWIN")
    act.connect()
    act.start()
    act.change_position_setpoint(0.5)
    act.step()
    return act, lambda: VirtualActuatorLog(TIME_STEP=act.get_sim_time_step_s())


def plain_actuator():
    from bench_virtual_generic import MODEL, PlainActuator, PlainLog, PlainTwin, new_wrapper
    from vkl_api._twin_catalog import resolve_dtwin_artifacts

    act = PlainActuator(PlainTwin(new_wrapper(resolve_dtwin_artifacts(MODEL))))
    act._setpoint = 0.5
    act.step()
    return act, PlainLog


def rows_of(log) -> int:
    return len(log.T_fb)


def child(case: str, kind: str, steps: int, rotate: int) -> dict:
    make = built_actuator if kind == "built" else plain_actuator
    if case == "fleet":
        acts = [make() for _ in range(12)]
        for act, fresh in acts:
            act.telemetry_log = fresh()
        start = rss_bytes()
        for act, _ in acts:
            act.step(steps=steps)
        end = rss_bytes()
        rows = sum(rows_of(act.telemetry_log) for act, _ in acts)
        return {"growth": end - start, "values": rows * N_SERIES * 8, "rows": rows}
    act, fresh = make()
    act.telemetry_log = fresh()
    kept = []
    start = rss_bytes()
    if case == "rotation":
        running = True

        def recorder():
            while running:
                if rows_of(act.telemetry_log) >= rotate:
                    kept.append(act.telemetry_log)
                    act.telemetry_log = fresh()
                else:
                    time.sleep(0.0005)

        t = threading.Thread(target=recorder)
        t.start()
        act.step(steps=steps)
        running = False
        t.join()
    else:
        act.step(steps=steps)
    end = rss_bytes()
    rows = sum(rows_of(log) for log in kept) + rows_of(act.telemetry_log)
    return {"growth": end - start, "values": rows * N_SERIES * 8, "rows": rows, "logs": len(kept) + 1}


def run_child(case: str, kind: str, steps: int, rotate: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", case, kind, str(steps), str(rotate)],
                         check=True, capture_output=True, text=True, cwd=Path(__file__).parent).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rotation-steps", type=int, default=200_000)
    ap.add_argument("--rotate", type=int, default=10_000, help="rows a log holds when it is swapped out")
    ap.add_argument("--long-steps", type=int, default=400_000)
    ap.add_argument("--fleet-steps", type=int, default=10_000)
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        case, kind, steps, rotate = args.child
        print(json.dumps(child(case, kind, int(steps), int(rotate))))
        return

    cases = [("rotation", args.rotation_steps, f"rotation ({args.rotation_steps} ticks, a log every {args.rotate} rows)"),
             ("long", args.long_steps, f"long step ({args.long_steps} ticks)"),
             ("fleet", args.fleet_steps, f"fleet (12 actuators x {args.fleet_steps} ticks)")]
    print(f"{'case':48} {'':6} {'values':>10} {'RSS growth':>11} {'ratio':>6} {'B/value':>8}")
    for case, steps, label in cases:
        got = {kind: run_child(case, kind, steps, args.rotate) for kind in ("built", "plain")}
        for kind in ("built", "plain"):
            g = got[kind]
            print(f"{label:48} {kind:6} {g['values'] / MIB:8.1f} M {g['growth'] / MIB:9.1f} M "
                  f"{g['growth'] / g['values']:6.2f} {g['growth'] / (g['values'] / 8):8.2f}")
        b, p = got["built"], got["plain"]
        ratio, plain_ratio = b["growth"] / b["values"], p["growth"] / p["values"]
        beside = f"plain-Python log {plain_ratio:.2f}x ({p['growth'] / (p['values'] / 8):.1f} B/value)"
        if case == "rotation":
            limit = ROTATION_FACTOR * b["values"] + ROTATION_SLACK
            figure(GROUP, f"RSS growth / values held as doubles, {label}", ratio, "x",
                   target=f"<= {limit / b['values']:.2f} (1.5x + 32 MiB), <= plain",
                   met=b["growth"] <= limit and ratio <= plain_ratio, beside=beside)
        else:
            figure(GROUP, f"RSS growth / values held as doubles, {label}", ratio, "x",
                   target="<= plain", met=ratio <= plain_ratio, beside=beside)
        figure(GROUP, f"RSS per value held, {label}", b["growth"] / (b["values"] / 8), "B",
               beside=f"as a double 8 B; plain-Python log {p['growth'] / (p['values'] / 8):.1f} B")


if __name__ == "__main__":
    main()
