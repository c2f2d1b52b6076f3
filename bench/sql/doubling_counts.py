#!/usr/bin/env python3
"""The doubling check of bench_sql_pair counted in instructions per row.

Runs `bench_sql_pair --doubling-to <rows>` under callgrind (collection only
inside the measured phases, one dump per phase) and prints, per row count,
the instructions per row of insert, point select and scan on each side.
Instruction counts stay steady on a loaded machine where wall time does not;
flat or slowly (logarithmically) growing figures are right.

    bench/sql/doubling_counts.py build/release/bench/sql/bench_sql_pair [rows]
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

LOOKUPS = 50000  # point selects per phase, as bench_sql_pair runs them


def read_dumps(pattern):
    counts = {}
    for path in glob.glob(pattern):
        label = None
        total = None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"desc: Trigger: Client Request: (.*)$", line)
                if m:
                    label = m.group(1).strip()
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    total = int(m.group(1))
        if label and total is not None:
            counts[label] = total
    return counts


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rows = sys.argv[2] if len(sys.argv) > 2 else "800000"
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no",
             "--callgrind-out-file=" + out, binary, "--doubling-to", rows],
            check=True)
        counts = read_dumps(out + "*")
    sizes = sorted({int(k.split()[2]) for k in counts})
    print("instructions per row as the rows double")
    print("| rows | insert stock | insert ours | point stock | point ours "
          "| scan stock | scan ours |")
    print("|---|---|---|---|---|---|---|")
    for n in sizes:
        cells = []
        for phase, per in (("insert", n), ("point", LOOKUPS), ("scan", n)):
            for side in ("stock", "ours"):
                c = counts.get(f"{phase} {side} {n}")
                cells.append("-" if c is None else f"{c / per:.0f}")
        print(f"| {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
