#!/usr/bin/env python3
"""Runs every paired SQL workload (bench_sql: the stock library and ours on
the same work; bench_sql_vector: ours against a plain C++ loop) in one go
and prints one table of times and ratios.

    bench/sql/ratios.py build/rel            # the Release build directory
    bench/sql/ratios.py build/rel --filter store
"""
import json
import subprocess
import sys


def run(binary, extra):
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    extra = []
    if "--filter" in sys.argv:
        extra.append("--benchmark_filter=" + sys.argv[sys.argv.index("--filter") + 1])
    rows = []
    for binary in ("bench/sql/bench_sql", "bench/sql/bench_sql_vector"):
        for b in run(f"{build}/{binary}", extra):
            if b.get("error_occurred"):
                rows.append((b["name"], "skipped: " + b.get("error_message", ""), "", ""))
                continue
            ratio = b.get("ratio")
            rows.append((b["name"], f'{b["real_time"]:.3f} {b["time_unit"]}', "",
                         f"{ratio:.2f}" if ratio is not None else ""))
    width = max(len(r[0]) for r in rows)
    print(f'{"workload":<{width}}  {"time":>16}  ratio')
    for name, t, _, ratio in rows:
        print(f"{name:<{width}}  {t:>16}  {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
