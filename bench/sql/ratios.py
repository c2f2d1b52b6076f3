#!/usr/bin/env python3
"""Runs every paired SQL workload (bench_sql and bench_sql_opt: the stock
library and ours on the same work; bench_sql_vector: ours against a plain
C++ loop) in one go and prints one table of times and ratios, with the load
average beside it.

    bench/sql/ratios.py build/rel                 # the Release build directory
    bench/sql/ratios.py build/rel --filter store  # only workloads matching
    bench/sql/ratios.py build/rel --reps 5        # 5 interleaved runs, medians

With --reps every workload runs that many times, the runs of all workloads
shuffled together, so the stock run and ours see the same machine; the
times are medians and a pair's ratio is the median of ours over the median
of the stock run. Without it the ratio is the one the binary reports.
OMBRY_BENCH_ROWS sets bench_sql_opt's N (N and 2N rows; default 500000).
"""
import json
import os
import statistics
import subprocess
import sys

BINARIES = ("bench/sql/bench_sql", "bench/sql/bench_sql_opt", "bench/sql/bench_sql_vector")


def run(binary, extra):
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True,
                         capture_output=True, text=True).stdout
    # A filter that matches none of a binary's workloads leaves no output.
    return json.loads(out)["benchmarks"] if out.strip() else []


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def arg(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    extra = []
    if arg("--filter"):
        extra.append("--benchmark_filter=" + arg("--filter"))
    reps = int(arg("--reps") or 0)
    if reps > 1:
        extra += [f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true"]
    print(load(), "(start)")
    rows = []
    for binary in BINARIES:
        runs = {}  # name -> its runs: (time, unit, the run's record) or an error text
        order = []
        for b in run(f"{build}/{binary}", extra):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            if name not in runs:
                runs[name] = []
                order.append(name)
            if b.get("error_occurred"):
                runs[name].append("skipped: " + b.get("error_message", ""))
                continue
            runs[name].append((b["real_time"], b["time_unit"], b))
        if reps > 1:
            order.sort()  # the interleaved runs come shuffled: pairs side by side
        # Medians first: with random interleaving a workload's runs of ours
        # may be listed before the stock ones it is divided by.
        medians = {name: statistics.median(r[0] for r in runs[name] if isinstance(r, tuple))
                   for name in order if any(isinstance(r, tuple) for r in runs[name])}
        for name in order:
            ok = [r for r in runs[name] if isinstance(r, tuple)]
            if not ok:
                err = next((r for r in runs[name] if isinstance(r, str)), "skipped")
                rows.append((name, err, "", ""))
                continue
            t = medians[name]
            counters = ok[-1][2]
            ratio = None
            if name.endswith("/ours") and reps > 1 and not binary.endswith("vector"):
                stock = medians.get(name[: -len("ours")] + "stock")
                ratio = t / stock if stock else None
            elif counters.get("ratio") is not None:
                ratio = counters["ratio"]
            notes = []
            for key in ("growth", "allocs_per_step"):
                if counters.get(key) is not None:
                    notes.append(f"{key}={counters[key]:.3g}")
            rows.append((name, f"{t:.3f} {ok[0][1]}", " ".join(notes),
                         f"{ratio:.2f}" if ratio is not None else ""))
    width = max(len(r[0]) for r in rows)
    print(f'{"workload":<{width}}  {"time":>16}  {"ratio":>6}  notes')
    for name, t, notes, ratio in rows:
        print(f"{name:<{width}}  {t:>16}  {ratio:>6}  {notes}")
    print(load(), "(end)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
