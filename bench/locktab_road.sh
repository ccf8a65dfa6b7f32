#!/usr/bin/env bash
# Runs the Java lock-road benchmark from a plain build: bench/locktab_road.sh [build dir]
# The table belongs to a free system number of the benchmarks' range
# (bench/local_java.sh; ORVSYSTEM overrides); the objects the run made go at the end.
set -euo pipefail
. "$(dirname "$0")/local_java.sh"
lk_bench_local_java "${1:-build}" 4000 locktab_road.jar LocktabRoad --
