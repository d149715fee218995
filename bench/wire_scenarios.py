"""Run the threaded line scenarios of tests/wire_scenarios.py N times each and
print a table: runs failed, frames received, bad chunks (cut or mixed frames),
frames reported sent that never arrived whole, bytes written to (and read
from) descriptors that were not the port's, senders that never returned.

    python bench/wire_scenarios.py [-n N] [-k SUBSTRING] [--duration S] [--json FILE]

Each run is a fresh interpreter (as in the tests).  Run it with the
interpreter of the build to measure (tools/test builds into .venv).
"""

import argparse
import importlib.util
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")


def load():
    spec = importlib.util.spec_from_file_location("wire_scenarios", os.path.join(TESTS, "wire_scenarios.py"))
    mod = importlib.util.module_from_spec(spec)
    sys.path.insert(0, TESTS)
    spec.loader.exec_module(mod)
    return mod


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", type=int, default=5, help="runs per scenario")
    ap.add_argument("-k", default="", help="only scenarios whose name contains this")
    ap.add_argument("--duration", type=float, default=None, help="seconds of sending (default: the table's)")
    ap.add_argument("--json", default=None, help="write every run's figures here")
    args = ap.parse_args()
    ws = load()
    names = [n for n in ws.SCENARIOS if args.k in n]
    head = (f"{'scenario':64} {'fail':>5} {'frames':>9} {'bad':>6} {'lost':>7} "
            f"{'early':>6} {'foreign w':>10} {'foreign r':>9} {'hung':>5}  crashed/timed out")
    print(head)
    print("-" * len(head))
    every = []
    for name in names:
        runs = [ws.run_in_subprocess(name, args.duration) for _ in range(args.n)]
        every += runs
        ok = [r for r in runs if "failed" not in r]
        failed = sum(bool(ws.problems(r)) for r in runs)

        def total(key):
            return sum(r[key] for r in ok)

        hung = sum(r["hung"] + r["close_hung"] + r["disrupter_hung"] for r in ok)
        print(f"{name[:64]:64} {failed:>2}/{args.n:<2} {total('frames'):>9} {total('bad_chunks'):>6} "
              f"{total('lost'):>7} {total('ended_early'):>6} {total('foreign_written'):>10} "
              f"{total('foreign_read'):>9} {hung:>5}  {len(runs) - len(ok)}", flush=True)
        per_run = [(r["bad_chunks"], r["lost"], r["foreign_written"]) if "failed" not in r else "crash"
                   for r in runs]
        print(f"{'':64}   per run (bad, lost, foreign w): {per_run}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(every, f)


if __name__ == "__main__":
    main()
