#!/usr/bin/env bash
# Runs the Java listing road beside its floor (bench/listing_road.java) from a
# plain build on a local table of a free system number of the benchmarks'
# range (bench/local_java.sh):
#   bench/listing_road.sh [build dir] [lines]
set -euo pipefail
. "$(dirname "$0")/local_java.sh"
lk_bench_local_java "${1:-build}" 200000 listing_road.jar ListingRoad -Xmx64m -- "${2:-100000}"
