#!/usr/bin/env bash
# Runs the Java listing road beside its floor (bench/listing_road.java) from a
# plain build on a local table of a free system number of the benchmarks'
# range (scripts/sysnr.sh):
#   bench/listing_road.sh [build dir] [lines]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
lines=${2:-100000}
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
NODNSZEVURUROZOZE=1 ORVSYSTEM=$sysnr java -Xmx64m -Djava.library.path="$build/lib:$build/bench" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/listing_road.jar" ListingRoad "$lines" "pf=$dir/BENCH.PFL" tr=0 \
  > "$dir/out" &
jvm=$!
wait "$jvm"
grep -v '^argv\|^\*\*\* lktabnat\|^find more' "$dir/out"
