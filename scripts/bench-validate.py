#!/usr/bin/env python3
"""Times a whole `driftel validate` of Driftel on each target and prints one table.

Each target's library is validated over the whole catalogue, best of N runs (wall time, as a
module author waits for it), with the machine's load average beside it: a benchmark, not a test,
and only as good as the machine is quiet. Targets whose build is missing are left out, and the
DLL only runs where asked (--dll), since it needs Wine or the small virtual machine.

    cmake --preset release && cmake --build --preset release
    cmake --preset i386-release && cmake --build --preset i386-release   # for --i386
    python3 scripts/bench-validate.py [--runs 3] [--jobs N] [--i386] [--dll]
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Seconds a whole validation may take, by target.
TARGETS = {"x86-64": 0.5, "i386": 10.0, "win32": 60.0}


def validate(tool, library, jobs, environment):
    command = [str(tool), "validate", str(library), "--seed", "1"]
    if jobs:
        command += ["--jobs", str(jobs)]
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment)
    seconds = time.monotonic() - start
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else result.stderr
    return seconds, result.returncode, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=ROOT / "build/release/tools/driftel", type=Path)
    parser.add_argument("--runs", default=3, type=int)
    parser.add_argument("--jobs", default=0, type=int, help="--jobs for driftel (default: its own)")
    parser.add_argument("--i386", action="store_true", help="also the i386 library, under qemu")
    parser.add_argument("--dll", action="store_true", help="also driftel.dll, under Wine")
    args = parser.parse_args()

    libraries = [("x86-64", ROOT / "build/release/module/libdriftel.so")]
    # The i386 library and probe of the optimised build, as a user's driftel runs them.
    i386 = dict(os.environ, DRIFTEL_PROBE_I386=str(ROOT / "build/i386-release/probe/driftel-probe"))
    if args.i386:
        libraries.append(("i386", ROOT / "build/i386-release/module/libdriftel.so"))
    if args.dll:
        libraries.append(("win32", ROOT / "build/win32/module/driftel.dll"))

    print(f"{os.cpu_count()} processors; load average before: "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    print("| target | checks | best of %d | runs | target | |" % args.runs)
    print("|--------|--------|-----------|------|--------|-|")
    failed = False
    for target, library in libraries:
        if not library.is_file():
            print(f"{target}: {library} is not built; left out", file=sys.stderr)
            continue
        times = []
        summary = ""
        for _ in range(args.runs):
            environment = i386 if target == "i386" else None
            seconds, status, summary = validate(args.tool, library, args.jobs, environment)
            if status not in (0,):
                print(f"{target}: validate exited {status}: {summary}", file=sys.stderr)
                failed = True
            times.append(seconds)
        counts = re.findall(r"(\d+) (passed|warnings|skipped)", summary)
        checks = sum(int(n) for n, _ in counts)
        best = min(times)
        met = "met" if best <= TARGETS[target] else "not met"
        runs = ", ".join(f"{t:.2f}" for t in times)
        print(f"| {target} | {checks} | {best:.2f} s | {runs} | <= {TARGETS[target]:g} s | {met} |")
    print("load average after: " + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
