#!/usr/bin/env bash
# Runs the wait of a lock call beside listing threads (bench/lock_turn.java)
# from a plain build on a local table of a free system number of the
# benchmarks' range (scripts/sysnr.sh):
#   bench/lock_turn.sh [build dir] [lines] [listing threads] [calls]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
lines=${2:-3000}
listers=${3:-2}
calls=${4:-20000}
. "$(dirname "$0")/../scripts/sysnr.sh"
lk_sysnr_take
sysnr=$LK_SYSNR
dir=$(mktemp -d)
jvm=
# The objects the run made go with it.
cleanup() {
  lk_sysnr_remove_own "$sysnr" $jvm || echo "objects of system $sysnr left in place (not this run's)" >&2
  rm -rf "$dir"
}
trap cleanup EXIT
printf 'enque/process_location = LOCAL\nenque/table_size = 200000\n' > "$dir/BENCH.PFL"
cd "$dir"
NODNSZEVURUROZOZE=1 ORVSYSTEM=$sysnr java -Djava.library.path="$build/lib" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/lock_turn.jar" LockTurn "$lines" "$listers" "$calls" \
  "pf=$dir/BENCH.PFL" tr=0 > "$dir/out" &
jvm=$!
wait "$jvm"
grep -v '^argv\|^\*\*\* lktabnat\|^find more' "$dir/out"
