#!/usr/bin/env bash
# A null LOCK's road from a plain build: bench/null_lock_road.sh [build dir
# [library dir]]. A native's cost while an own class's initialiser runs with
# LOCK null, and after it; the library is the build's own, or the one in the
# library dir (another build's lib/, e.g. an earlier commit's, for the same
# figures on it). LK_CALLS sets the calls a round (2,000).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
lib=$(cd "${2:-$build/lib}" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
java -Djava.library.path="$lib" -Dlk.calls="${LK_CALLS:-2000}" \
  -cp "$build/bench/null_lock_road.jar" com.orv.kx.krn.enqu.NullLockRoad
