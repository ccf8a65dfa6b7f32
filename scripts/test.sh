#!/usr/bin/env bash
# Every test: set-up, the plain build with all unit and Java tests, then the C++
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900 -LE stress)
# The long stress runs (label "stress") in their bounded form: a storm of 100
# rounds, a server run of 6 s; a crash table's whole sweep is skipped here, as
# its test above samples it. `ctest -L stress` alone runs them whole.
(cd build && LK_STRESS_SHORT=1 ctest --output-on-failure -j "$jobs" --timeout 900 -L stress)
# The standalone server's README recipe: a server and two Java clients as written.
bash scripts/recipe.sh

# The sanitized tree at -O1 with line tables only, as AddressSanitizer
# advises for its speed. Its short tests run one process per test suite
# (LK_TESTS_PER_SUITE, on in a sanitized tree): a sanitized process costs
# about half a second of CPU to start and end. The static checks (label
# "static") read the sources the plain tree's run has read.
bash scripts/build.sh build-san -DLK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-san && ctest --output-on-failure -j "$jobs" --timeout 900 -LE 'stress|static')
