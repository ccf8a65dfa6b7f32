#!/usr/bin/env bash
# Runs the Java lock-road benchmark from a plain build: bench/locktab_road.sh [build dir]
# The table belongs to system number 91 (ORVSYSTEM overrides); its objects go at the end.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
sysnr=${ORVSYSTEM:-91}
dir=$(mktemp -d)
cleanup() {
  for kind in m s; do
    table=/proc/sysvipc/shm; [ "$kind" = s ] && table=/proc/sysvipc/sem
    want=1; [ "$kind" = s ] && want=2
    awk 'NR>1 {print $1, $2}' "$table" | while read -r key id; do
      k=$((key & 0xFFFFFFFF))
      if [ $(((k >> 24) & 255)) -eq 76 ] && [ $(((k >> 20) & 15)) -eq $want ] && [ $(((k >> 12) & 255)) -eq "$((10#$sysnr))" ]; then
        ipcrm -"$kind" "$id" 2>/dev/null || true
      fi
    done
  done
  rm -f /dev/shm/sem.*ORV_SYSTEM_SEM_$((10#$sysnr))_* 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
printf 'enque/process_location = LOCAL\nenque/table_size = 4000\n' > "$dir/BENCH.PFL"
cd "$dir"
ORVSYSTEM=$sysnr NODNSZEVURUROZOZE=1 java -Djava.library.path="$build/lib:$build/bench" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/locktab_road.jar" LocktabRoad "pf=$dir/BENCH.PFL" tr=0 \
  | grep -v '^argv\|^\*\*\* lktabnat\|^find more'
