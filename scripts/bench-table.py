#!/usr/bin/env python3
"""Runs the benchmark binary and prints one table of ratios.

For each regime and block size: ns per sample of the reference and the fast generator, the
limit of the same block (a fill for hold and step, the ramp arithmetic alone for ramp), the
fast generator's time over its limit and over the reference, and the spread of the repetitions
(their coefficient of variation, fast / reference). The limit and speed-up targets apply at
block 1024; the fast generator must not be slower than the reference at any block size.
Times are medians over the repetitions, CPU time by default (the machine may be shared).

    cmake --preset release && cmake --build --preset release
    python3 scripts/bench-table.py [--binary build/release/bench/driftel_bench]
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

REGIMES = ["hold", "ramp", "step", "draw"]
LIMITS = {"hold": "fill", "ramp": "ramp", "step": "fill", "draw": None}
# Largest fast/limit ratio allowed at block 1024, and the smallest reference/fast speed-up.
LIMIT_TARGETS = {"hold": 1.5, "ramp": 1.3, "step": 1.5}
SPEEDUP_TARGETS = {"draw": 2.0}
TARGET_BLOCK = 1024
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run_benchmarks(binary, repetitions, min_time, extra):
    command = [
        str(binary),
        "--benchmark_format=json",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_report_aggregates_only=true",
        f"--benchmark_min_time={min_time}",
        *extra,
    ]
    print("running:", " ".join(command), file=sys.stderr)
    result = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout)


def medians(report, time_key):
    """{run name: median time per iteration in ns}, {run name: median items per second} and
    {run name: coefficient of variation of the time over the repetitions}."""
    times, rates, spreads = {}, {}, {}
    for entry in report["benchmarks"]:
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "cv":
                spreads[name] = entry[time_key]
            if entry.get("aggregate_name") != "median":
                continue
        times[name] = entry[time_key] * TO_NS[entry.get("time_unit", "ns")]
        if "items_per_second" in entry:
            rates[name] = entry["items_per_second"]
    return times, rates, spreads


def per_sample(times, name, block):
    key = f"{name}/{block}"
    return times[key] / block if key in times else None


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def generator_table(times, spreads):
    blocks = sorted({int(name.rsplit("/", 1)[1]) for name in times if name.startswith("hold/")})
    header = ("regime", "block", "reference", "fast", "limit", "fast/limit", "fast/ref",
              "spread", "target", "")
    rows, missed = [], []
    for regime in REGIMES:
        for block in blocks:
            reference = per_sample(times, f"{regime}/reference", block)
            fast = per_sample(times, f"{regime}/fast", block)
            if reference is None or fast is None:
                continue
            limit_name = LIMITS[regime]
            limit = per_sample(times, f"limit/{limit_name}", block) if limit_name else None
            over_limit = fast / limit if limit else None
            over_reference = fast / reference
            checks = [("fast/ref <= 1", over_reference <= 1.0)]
            if block == TARGET_BLOCK:
                if regime in LIMIT_TARGETS:
                    bound = LIMIT_TARGETS[regime]
                    checks.append((f"<= {bound} x {limit_name}", over_limit <= bound))
                if regime in SPEEDUP_TARGETS:
                    bound = SPEEDUP_TARGETS[regime]
                    checks.append((f">= {bound}x faster than ref", reference / fast >= bound))
            target = ", ".join(text for text, _ in checks)
            verdict = "met" if all(ok for _, ok in checks) else "MISSED"
            if verdict == "MISSED":
                missed.append(f"{regime}/{block}")
            fast_cv = spreads.get(f"{regime}/fast/{block}")
            ref_cv = spreads.get(f"{regime}/reference/{block}")
            spread = "-" if fast_cv is None or ref_cv is None else \
                f"{100 * fast_cv:.0f}% / {100 * ref_cv:.0f}%"
            limit_label = f"{fmt(limit)} ({limit_name})" if limit else "-"
            rows.append((regime, str(block), fmt(reference), fmt(fast), limit_label,
                         fmt(over_limit, 2), fmt(over_reference, 2), spread, target, verdict))
    return header, rows, missed


def host_table(rates):
    header = ("host path", "instances", "block", "samples/s per instance", "total samples/s")
    rows = []
    for name, rate in rates.items():
        if not name.startswith("host/"):
            continue
        # host/<instances>/<block>; items are samples summed over the instances.
        _, instances, block = name.split("/")
        count = int(instances)
        rows.append(("render", instances, block, f"{rate / count:.3e}", f"{rate:.3e}"))
    rows.sort(key=lambda row: (int(row[1]), int(row[2])))
    return header, rows


def print_table(header, rows):
    widths = [max(len(str(row[c])) for row in [header, *rows]) for c in range(len(header))]
    line = lambda row: "| " + " | ".join(str(v).ljust(w) for v, w in zip(row, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, default=root / "build/release/bench/driftel_bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per repetition")
    parser.add_argument("--real-time", action="store_true", help="wall clock, not CPU time")
    parser.add_argument("--json", type=Path, help="read this report instead of running")
    parser.add_argument("--check", action="store_true", help="exit 1 if a target is missed")
    parser.add_argument("benchmark_args", nargs="*", help="passed on to the binary")
    args = parser.parse_args()

    if args.json:
        report = json.loads(args.json.read_text())
    else:
        if not args.binary.exists():
            sys.exit(f"{args.binary} not found: build the release preset first")
        report = run_benchmarks(args.binary, args.repetitions, args.min_time,
                                args.benchmark_args)
    times, rates, spreads = medians(report, "real_time" if args.real_time else "cpu_time")

    print(f"ns per sample, medians of {args.repetitions} repetitions, "
          f"{'wall clock' if args.real_time else 'CPU time'}")
    header, rows, missed = generator_table(times, spreads)
    print_table(header, rows)
    host_header, host_rows = host_table(rates)
    if host_rows:
        print()
        print_table(host_header, host_rows)
    if missed:
        print(f"\nmissed: {', '.join(missed)}")
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
