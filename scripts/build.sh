#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake options...]
# Where ccache is installed (scripts/setup.sh installs it), the compiles go
# through it: a tree built anew, or a clone in another folder, takes the
# objects an earlier build of the same sources made. Paths below the root are
# hashed relative to it, and the build folder not at all, so the debug
# information of an object taken from the cache may name the folder of the
# clone that made it. The test files' unity batches and their precompiled
# header are written so that they read the same in every clone, and the cache
# takes a compile with a precompiled header by the header's contents
# (pch_defines; time_macros, as no test reads __DATE__ or __TIME__).
# LK_CCACHE=0 builds without it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [[ ${LK_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
