#!/usr/bin/env bash
# Runs the Java lock-road benchmark from a plain build: bench/locktab_road.sh [build dir]
# The table belongs to a free system number of the benchmarks' range
# (scripts/sysnr.sh; ORVSYSTEM overrides); the objects the run made go at the end.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../scripts/sysnr.sh"
if [ -n "${ORVSYSTEM:-}" ]; then sysnr=$ORVSYSTEM; else lk_sysnr_take; sysnr=$LK_SYSNR; fi
dir=$(mktemp -d)
jvm=
cleanup() {
  lk_sysnr_remove_own "$((10#$sysnr))" $jvm || echo "objects of system $sysnr left in place (not this run's)" >&2
  rm -rf "$dir"
}
trap cleanup EXIT
printf 'enque/process_location = LOCAL\nenque/table_size = 4000\n' > "$dir/BENCH.PFL"
cd "$dir"
ORVSYSTEM=$sysnr NODNSZEVURUROZOZE=1 java -Djava.library.path="$build/lib:$build/bench" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/locktab_road.jar" LocktabRoad "pf=$dir/BENCH.PFL" tr=0 \
  > "$dir/out" &
jvm=$!
wait "$jvm"
grep -v '^argv\|^\*\*\* lktabnat\|^find more' "$dir/out"
