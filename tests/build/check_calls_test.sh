#!/usr/bin/env bash
# The call half of the component check (scripts/check_includes.sh given object
# files): a call that no include shows must fail it as an upward include
# does. Usage: check_calls_test.sh <c++ compiler> <object file of the build>...
#
# 1. On the small tree of tests/build/includes, with objects compiled here
#    into "<layer>.dir/<component>/" folders as the build lays them out: a
#    call up the enqueue layer's order, a call into a higher layer and a call
#    of nisvc that NI_UPCALLS does not list must each be named; a call down,
#    a call between the pair of one level and a listed NI call must not.
# 2. On the real layering (src/CMakeLists.txt) in a small tree of the two
#    components concerned, with the client head's objects as the build made
#    them: one planted object of locktab that calls the client head by name,
#    and one planted header of locktab that includes it, each fail it, named.
#    (The whole build as it is passes the check: build.ComponentCalls.)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cxx=$1; shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check=$root/scripts/check_includes.sh
bad=0

# obj <layer> <component> <name> <source>: compiles one object of the tree.
obj() {
  mkdir -p "$tmp/obj/$1.dir/$2"
  printf '%s\n' "$4" > "$tmp/obj/$1.dir/$2/$3.cpp"
  "$cxx" -c -o "$tmp/obj/$1.dir/$2/$3.cpp.o" "$tmp/obj/$1.dir/$2/$3.cpp" || exit 2
}
obj lk_enqueue enq high 'int EnqHigh() { return 1; } int EnqLow(); int EnqTop() { return EnqLow(); }'
obj lk_enqueue locktab low 'int EnqHigh(); int EnqLow() { return 2; } int EnqPairOfLow() { return EnqHigh(); }'
obj lk_enqueue admin pair 'int EnqLow(); int EnqPair() { return EnqLow(); }'
obj lk_net nisvc svc 'int NiBufIConnect(int h) { return h; } int NiBufINewUpcall(int h) { return h; }'
obj lk_net ni nicall 'int NiBufIConnect(int); int NiBufINewUpcall(int); int NiCall(int h) { return NiBufIConnect(h) + NiBufINewUpcall(h); }'
obj lk_si si sicall 'int NiCall(int); int SiCall() { return NiCall(0); }'
expected='locktab/low.cpp.o: calls EnqHigh of enq against the order inside the layer (enq above locktab in lk_enqueue)
ni/nicall.cpp.o: calls NiBufINewUpcall of nisvc, a call up the network layer that NI_UPCALLS does not list
si/sicall.cpp.o: calls NiCall of a higher layer (ni in lk_net above si in lk_si)'
mapfile -t objs < <(find "$tmp/obj" -name '*.o' | sort)
out=$(bash "$check" "$root/tests/build/includes" "${objs[@]}" | grep '\.o: calls ')
if ! diff -u <(echo "$expected") <(echo "$out"); then
  echo "the calls of the small tree: not named as expected"
  bad=1
fi

# The small tree: the layering and the two components' headers and READMEs.
small=$tmp/small
for f in CMakeLists.txt enq/enq.h enq/README.md locktab/locktab.h locktab/README.md; do
  mkdir -p "$(dirname "$small/src/$f")"
  cp "$root/src/$f" "$small/src/$f" || exit 2
done
# The client head's objects among the build's (a ";"-list counts as its items;
# a build may name them with "/./" steps).
enq_objs=()
for arg in "$@"; do
  IFS=';' read -ra items <<<"$arg"
  for o in "${items[@]}"; do
    o=${o//\/.\//\/}
    [[ $o == */lk_enqueue.dir/enq/* ]] && enq_objs+=("$o")
  done
done
if ((${#enq_objs[@]} == 0)); then
  echo "no object of the client head (enq) among the arguments"
  exit 2
fi
# fails_with <what> <line> <check's arguments>...: the check fails (exit 1)
# naming exactly that line.
fails_with() {
  local what=$1 want=$2 out rc
  shift 2
  out=$(bash "$check" "$@")
  rc=$?
  if [[ $rc -ne 1 || $out != "$want" ]]; then
    echo "$what: expected exactly \"$want\", got:"
    echo "$out"
    bad=1
  fi
}
obj lk_enqueue locktab planted 'int EnqFreeAllSnapshots(); int EnqPlanted() { return EnqFreeAllSnapshots(); }'
fails_with "a planted call of the client head from locktab" \
  'locktab/planted.cpp.o: calls EnqFreeAllSnapshots of enq against the order inside the layer (enq above locktab in lk_enqueue)' \
  "$small" "${enq_objs[@]}" "$tmp/obj/lk_enqueue.dir/locktab/planted.cpp.o"
printf '#pragma once\n#include "enq/enq.h"\n' > "$small/src/locktab/planted.h"
fails_with "a planted include of the client head in locktab" \
  'src/locktab/planted.h:2: includes "enq/enq.h" against the order inside the layer (enq above locktab in lk_enqueue)' \
  "$small"
((bad)) || echo "the check names the calls of the small tree, the planted call and the planted include"
exit $bad
