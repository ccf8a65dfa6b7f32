#!/usr/bin/env bash
# The REMOTESA road from Java next to the C figure: bench/ensa_road.sh [build dir]
# Starts lktabsrv (a free system number of the benchmarks' range, see
# scripts/sysnr.sh, and a port the kernel picks) in a folder of its own, runs
# the Java program against it, stops it (it removes the objects of its
# number), then runs the C round trip and its TCP echo yardsticks (64 bytes
# and the request's size), with the system calls per request of both sides
# and the ratios, once with the server waiting through io_uring and once
# with epoll_wait.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../scripts/sysnr.sh"
lk_sysnr_take
dir=$(mktemp -d)
srv=
jvm=
cleanup() {
  if [ -n "$srv" ]; then kill -TERM "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  lk_sysnr_remove_own "$LK_SYSNR" $srv $jvm || echo "objects of system $LK_SYSNR left in place (not this run's)" >&2
  rm -rf "$dir"
}
trap cleanup EXIT
printf 'enque/encni/port = 0\nenque/table_size = 8000\n' > "$dir/SRV.PFL"
(cd "$dir" && exec "$build/lib/lktabsrv" "pf=$dir/SRV.PFL" NR=$LK_SYSNR TR=0 > "$dir/srv.out") &
srv=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^lktabsrv: listening on port \([0-9]*\)$/\1/p' "$dir/srv.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "lktabsrv did not start" >&2; exit 1; }
printf 'enque/process_location = REMOTESA\nenque/encni/hostname = 127.0.0.1\nenque/encni/port = %s\nORVSYSTEMNAME = BEN\n' \
  "$port" > "$dir/BENCH.PFL"
(cd "$dir" && exec env NODNSZEVURUROZOZE=1 java -Djava.library.path="$build/lib" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/ensa_road.jar" EnsaRoad "pf=$dir/BENCH.PFL" tr=0 NR=$LK_SYSNR \
  > "$dir/java.out") &
jvm=$!
wait "$jvm"
grep -v '^argv\|^\*\*\* lktabnat\|^find more' "$dir/java.out"
for ring in 1 0; do
  [ "$ring" = 1 ] && echo "lktabsrv waiting through io_uring (where the system offers it):" ||
    echo "lktabsrv with enque/encni/ring_wait = 0 (epoll_wait and a send per answer):"
  ENSA_RING_WAIT=$ring "$build/bench/bench_ensa" --benchmark_filter='RoundTrip|Echo64|EchoRequestSize' \
    --benchmark_color=false 2>/dev/null | grep '^BM_\|^REMOTESA\|^request'
done
