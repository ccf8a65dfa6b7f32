#!/usr/bin/env bash
# Runs the Java listing road from a plain build on a local table of a system
# number of its own: bench/listing_road.sh [build dir] [lines]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
lines=${2:-100000}
dir=$(mktemp -d)
sysnr=97
trap 'rm -rf "$dir"' EXIT
printf 'enque/process_location = LOCAL\nenque/table_size = 200000\n' > "$dir/BENCH.PFL"
cd "$dir"
NODNSZEVURUROZOZE=1 ORVSYSTEM=$sysnr java -Xmx64m -Djava.library.path="$build/lib" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/listing_road.jar" ListingRoad "$lines" "pf=$dir/BENCH.PFL" tr=0 \
  | grep -v '^argv\|^\*\*\* lktabnat\|^find more'
# The table of this system goes with the run (key: magic 4c, kind 1 segment / 2 semaphores, system number).
for kind in m s; do
  k=$([ $kind = m ] && echo 1 || echo 2)
  prefix=$(printf '0x4c%x%02x' "$k" "$sysnr")
  ipcs -$kind | awk -v p="$prefix" 'index($1, p) == 1 {print $2}' | while read -r id; do ipcrm -$kind "$id"; done
done
