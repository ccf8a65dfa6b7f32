#!/usr/bin/env bash
# Builds a libFuzzer target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it.
#   scripts/fuzz.sh [runs] [build dir] [target]
#   (default: 1000000 runs, build-fuzz, extform_fuzz; the other targets are
#   strm_cli_fuzz and strm_srv_fuzz, the object stream's readers, and
#   enc_param_fuzz and enc_frag_fuzz, the ENC parameter lists and fragments;
#   "all" builds every target of fuzz/CMakeLists.txt and runs each in turn,
#   as CI does briefly: scripts/fuzz.sh 5000 build-fuzz all)
# The corpus grows in <build dir>/fuzz/corpus-<target> (the external form's in
# <build dir>/fuzz/corpus), seeded with a few sound inputs;
# a finding leaves its input as crash-* in the current folder and fails the script.
# The standalone server has a fuzzer of its own over the network, a test of
# its test program run for as long as LKTABSRV_FUZZ_SECONDS says (20 s in the
# test run), best under the sanitizers:
#   LKTABSRV_FUZZ_SECONDS=1800 build-san/peers/lktabsrv/test_lktabsrv \
#     --gtest_filter='*SurvivesMutatedInputs*'
# (LKTABSRV_FUZZ_SEED=<n> repeats a run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
dir=${2:-$root/build-fuzz}
target=${3:-extform_fuzz}
# clang, and libFuzzer's run-time library, which clang only recommends.
bash "$root/scripts/setup.sh" clang libclang-rt-dev
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found; the fuzz targets need clang" >&2
  exit 2
fi
# Through ccache where it is installed, as scripts/build.sh compiles.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [[ ${LK_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" -DLK_FUZZ=ON -DLK_SANITIZE=ON \
  -DLK_JAVA=OFF -DLK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
targets=("$target")
[ "$target" = all ] && mapfile -t targets < <(sed -n 's/^lk_fuzz(\([a-z_]*\))$/\1/p' "$root/fuzz/CMakeLists.txt")
cmake --build "$dir" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus=$dir/fuzz/corpus
  [ "$t" = extform_fuzz ] || corpus=$dir/fuzz/corpus-$t
  mkdir -p "$corpus"
  LK_FUZZ_SEEDS=$corpus "$dir/fuzz/$t" -runs=0 >/dev/null 2>&1
  echo "fuzz.sh: $t, $runs runs" >&2
  "$dir/fuzz/$t" -runs="$runs" -max_len=20000 -print_final_stats=1 "$corpus"
done
