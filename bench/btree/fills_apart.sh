#!/usr/bin/env bash
# The fills of bench_btree, each side of each pair in a process of its own,
# ours and the stock library's alternating, RUNS rounds: a fill run right
# after the other side's fill in the same process pays for what that one
# left behind (most likely its freed heap and dirty page cache) and reads
# up to 2x slow. A process run right after the other side's pays, too, for
# the dirty log that one left in the page cache, so the order alternates
# from round to round.
# Prints the thread's CPU ns per row of every run and the median ratio.
#   bench/btree/fills_apart.sh [path/to/bench_btree] (RUNS=5 by default)
set -euo pipefail
BIN=${1:-build/bench/bench/btree/bench_btree}
RUNS=${RUNS:-5}
cpu_ns() {
  "$BIN" --benchmark_filter="^$1\$" 2>/dev/null |
    sed -n 's/.*cpu ns\/op=\([0-9.]*\)\(k\?\).*/\1 \2/p' |
    awk '{ print ($2 == "k") ? $1 * 1000 : $1 }'
}
printf '%-26s %s\n' "pair" "ours stock ratio, per run; median ratio"
for pair in Append/100000 RandomInsert/50000 RandomInsert/100000 RandomInsert/200000 \
  RandomInsert/400000; do
  ratios=()
  line=""
  for ((i = 0; i < RUNS; i++)); do
    # The side that runs second pays for the log the first one left in the
    # page cache (its writeback): who goes first alternates.
    if ((i % 2 == 0)); then
      ours=$(cpu_ns "BM_Ours_$pair/iterations:3")
      stock=$(cpu_ns "BM_Stock_$pair/iterations:3")
    else
      stock=$(cpu_ns "BM_Stock_$pair/iterations:3")
      ours=$(cpu_ns "BM_Ours_$pair/iterations:3")
    fi
    r=$(awk -v o="$ours" -v s="$stock" 'BEGIN { printf "%.2f", o / s }')
    ratios+=("$r")
    line+=$(printf ' %.0f/%.0f/%s' "$ours" "$stock" "$r")
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-26s%s; %s\n' "$pair" "$line" "$median"
done
