# Sourced by the Java benchmarks on a local table (bash). lk_bench_local_java
# runs one of their programs on a table of a free system number of the
# benchmarks' range (scripts/sysnr.sh; ORVSYSTEM overrides), in a folder of
# its own whose profile gives the table's size, and prints the program's
# output without the library's start-up lines. The objects the run made and
# the folder go when the script ends.
#   lk_bench_local_java <build dir> <table size> <jar> <class> [JVM option...] -- [argument...]
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/sysnr.sh"

lk_bench_local_java() {
  local build size jar class opts=()
  build=$(cd "$1" && pwd)
  size=$2 jar=$3 class=$4
  shift 4
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  if [ -n "${ORVSYSTEM:-}" ]; then lk_bench_sysnr=$ORVSYSTEM; else lk_sysnr_take; lk_bench_sysnr=$LK_SYSNR; fi
  lk_bench_dir=$(mktemp -d)
  lk_bench_jvm=
  trap lk_bench_cleanup EXIT
  printf 'enque/process_location = LOCAL\nenque/table_size = %s\n' "$size" > "$lk_bench_dir/BENCH.PFL"
  (cd "$lk_bench_dir" &&
    exec env NODNSZEVURUROZOZE=1 ORVSYSTEM="$lk_bench_sysnr" java "${opts[@]}" \
      -Djava.library.path="$build/lib:$build/bench" -cp "$build/java/lktabnat_java.jar:$build/bench/$jar" \
      "$class" "$@" "pf=$lk_bench_dir/BENCH.PFL" tr=0 > "$lk_bench_dir/out") &
  lk_bench_jvm=$!
  wait "$lk_bench_jvm"
  grep -v '^argv\|^\*\*\* lktabnat\|^find more' "$lk_bench_dir/out"
}

lk_bench_cleanup() {
  lk_sysnr_remove_own "$((10#$lk_bench_sysnr))" $lk_bench_jvm ||
    echo "objects of system $lk_bench_sysnr left in place (not this run's)" >&2
  rm -rf "$lk_bench_dir"
}
