#!/usr/bin/env bash
# The lock+unlock pair on the shared table with the frame's crash safety (this
# build) next to the same pair of a build without it, in one run:
#   bench/locktab_journal.sh <build dir> <build dir of the earlier commit> [rounds]
# Each round runs both programs in turn on one free system number of the
# benchmarks' range (scripts/sysnr.sh; each program removes the objects it
# made); the CPU times per pair and their ratio are printed per round and as
# the median over the rounds.
set -euo pipefail
now=$(cd "$1" && pwd)/bench/bench_locktab_road
before=$(cd "$2" && pwd)/bench/bench_locktab_road
rounds=${3:-5}
. "$(dirname "$0")/../scripts/sysnr.sh"
lk_sysnr_take
filter='BM_(Client|Table)PairLocal$'
run() {  # program -> "<client ns> <table ns>"
  ORVSYSTEM=$LK_SYSNR "$1" --benchmark_filter="$filter" --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_ClientPairLocal/ {c=$4} /BM_TablePairLocal/ {t=$4} END {printf "%.1f %.1f\n", c, t}'
}
printf '%-6s %12s %12s %7s %12s %12s %7s\n' round client-now client-before ratio table-now table-before ratio
rows=()
for r in $(seq 1 "$rounds"); do
  read -r cb tb < <(run "$before")
  read -r cn tn < <(run "$now")
  row=$(awk -v cn="$cn" -v cb="$cb" -v tn="$tn" -v tb="$tb" 'BEGIN {printf "%.3f %.3f", cn/cb, tn/tb}')
  rows+=("$row")
  printf '%-6s %12s %12s %7s %12s %12s %7s\n' "$r" "$cn" "$cb" "${row% *}" "$tn" "$tb" "${row#* }"
done
printf '%s\n' "${rows[@]}" | sort -n -k1 | awk '{c[NR]=$1} END {printf "median client ratio %.3f\n", c[int((NR+1)/2)]}'
printf '%s\n' "${rows[@]}" | sort -n -k2 | awk '{t[NR]=$2} END {printf "median table ratio  %.3f\n", t[int((NR+1)/2)]}'
