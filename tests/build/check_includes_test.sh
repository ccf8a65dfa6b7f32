#!/usr/bin/env bash
# The include check on a small tree (tests/build/includes) whose files break
# the rule once each: it must fail and name exactly the lines of expected.txt
# (an internal header of another component, the network layer's shared header
# outside the layer, a peer or another component's test reaching an internal
# header, a component or its test including a header of a higher layer (also
# the socket interface reaching up into NI), a component of the enqueue layer
# including one above it or beside it in the layer's order (lk_order; also
# admin reaching the client head's snapshots, no exception now), NI
# calling a function of nisvc that the list of its calls up does not name, a
# README that does not name its header, a missing header), and pass over the
# rest (own internals, re-exported headers, a test helper's path, a public
# header of the same or a lower layer, the pair of one level both ways, a
# test including a component above its own).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$root/tests/build/includes
out=$(bash "$root/scripts/check_includes.sh" "$tree")
rc=$?
if [[ $rc -ne 1 ]]; then
  echo "check_includes.sh answered $rc, expected 1; output:"
  echo "$out"
  exit 1
fi
diff -u "$tree/expected.txt" <(echo "$out") || exit 1
echo "check_includes.sh named the $(wc -l < "$tree/expected.txt") faults of the tree"
