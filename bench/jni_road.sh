#!/usr/bin/env bash
# Runs the JNI road benchmark from a plain build: bench/jni_road.sh [build dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'enque/process_location = DUMMY\n' > "$dir/BENCH.PFL"
cd "$dir"
NODNSZEVURUROZOZE=1 java -Djava.library.path="$build/lib:$build/bench" \
  -cp "$build/java/lktabnat_java.jar:$build/bench/jni_road.jar" JniRoad "pf=$dir/BENCH.PFL" tr=0 \
  | grep -v '^argv\|^\*\*\* lktabnat\|^find more'
