#!/usr/bin/env bash
# Runs the wait of a lock call beside listing threads (bench/lock_turn.java)
# from a plain build on a local table of a free system number of the
# benchmarks' range (bench/local_java.sh):
#   bench/lock_turn.sh [build dir] [lines] [listing threads] [calls]
set -euo pipefail
. "$(dirname "$0")/local_java.sh"
lk_bench_local_java "${1:-build}" 200000 lock_turn.jar LockTurn -- "${2:-3000}" "${3:-2}" "${4:-20000}"
