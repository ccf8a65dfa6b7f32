#!/usr/bin/env bash
# No object of the library's layers registers a static destructor. The
# compiler registers one (a call of __cxa_atexit) for every global or
# function-local static whose destructor does something; exit() on one
# thread runs them while another thread may still be inside a call, which
# then meets freed memory. Such a global is made never destroyed instead (a
# function-local `static T& x = *new T`, or storage that is trivially
# destructible). Usage: no_static_destructors.sh <static library>...
set -uo pipefail
(($# > 0)) || { echo "usage: $0 <static library>..." >&2; exit 2; }
found=$(nm -A --undefined-only "$@" | grep -w '__cxa_atexit')
if [[ -n $found ]]; then
  echo "objects that register a static destructor (run by exit() under threads still in a call):"
  echo "$found" | sed 's/:[[:space:]]*U __cxa_atexit$//'
  exit 1
fi
echo "no static destructor in $# libraries"
