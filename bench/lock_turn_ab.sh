#!/usr/bin/env bash
# The cost of the turns of the class's one lock, two builds side by side:
# bench/lock_turn_pairs.java (compiled here against the second build's class)
# runs in turn with the class and library of each build, alternating, all
# runs pinned to the same CPUs, on a local table of a free system number of
# the benchmarks' range. Cases: one thread of 200,000 pairs (lock and
# unlock of a key of its own), 4 threads of 50,000 pairs each, a burst of
# 300 threads of 2 pairs each. Prints every run, then the median of each
# case and build. LK_TURN_CASES="<threads> <pairs>;..." runs other cases.
# A JVM that has not ended after LK_TURN_LIMIT seconds (300) has its thread
# dump and its output printed on standard error, is killed, and the script
# fails: the dump tells where its threads hung.
#   bench/lock_turn_ab.sh <build A> <build B> [rounds (5)] [CPUs for taskset (0-3)]
set -euo pipefail
. "$(dirname "$0")/../scripts/sysnr.sh"
a=$(cd "$1" && pwd) b=$(cd "$2" && pwd) rounds=${3:-5} cpus=${4:-0-3} limit=${LK_TURN_LIMIT:-300}
jcmd=$(dirname "$(readlink -f "$(command -v java)")")/jcmd
src=$(cd "$(dirname "$0")" && pwd)/lock_turn_pairs.java
lk_sysnr_take
nr=$LK_SYSNR
work=$(mktemp -d)
pids=()
cleanup() {
  lk_sysnr_remove_own "$nr" "${pids[@]}" || echo "objects of system $nr left in place (not this run's)" >&2
  rm -rf "$work"
}
trap cleanup EXIT
# Waits for the JVM of process $1 (the run named $2) at most $limit seconds.
jvm_wait() {
  local pid=$1 timer id rc=0
  sleep "$limit" &
  timer=$!
  wait -n -p id "$pid" "$timer" || rc=$?
  if [ "$id" = "$pid" ]; then
    kill "$timer" 2> /dev/null || true
    wait "$timer" 2> /dev/null || true
    return "$rc"
  fi
  echo "lock_turn_ab.sh: the JVM of $2 (process $pid) has not ended in $limit s; its thread dump:" >&2
  timeout 60 "$jcmd" "$pid" Thread.print >&2 2>&1 || echo "lock_turn_ab.sh: no thread dump from $jcmd" >&2
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  echo "lock_turn_ab.sh: its output:" >&2
  cat "$work/out" "$work/err" >&2
  return 124
}
mkdir -p "$work/classes"
javac -d "$work/classes" -cp "$b/java/lktabnat_java.jar" "$src"
printf 'enque/process_location = LOCAL\nenque/table_size = 20000\n' > "$work/BENCH.PFL"
IFS=';' read -r -a cases <<< "${LK_TURN_CASES:-1 200000;4 50000;300 2}"
for ((r = 1; r <= rounds; r++)); do
  for c in "${cases[@]}"; do
    for build in "$a" "$b"; do
      # shellcheck disable=SC2086
      (cd "$work" && exec env NODNSZEVURUROZOZE=1 ORVSYSTEM="$nr" taskset -c "$cpus" java \
        -Djava.library.path="$build/lib" -cp "$build/java/lktabnat_java.jar:$work/classes" LockTurnPairs $c \
        "pf=$work/BENCH.PFL" tr=0 > "$work/out" 2> "$work/err") &
      pids+=($!)
      jvm_wait $! "case \"$c\" of $build"
      line=$(grep ' threads: ' "$work/out")
      echo "$build round $r: $line"
      echo "$build|${c%% *}|$line" >> "$work/all"
    done
  done
done
echo "medians ($rounds rounds, CPUs $cpus):"
for c in "${cases[@]}"; do
  for build in "$a" "$b"; do
    awk -F'|' -v b="$build" -v t="${c%% *}" '$1 == b && $2 == t {
        split($3, f, " "); w[++n] = f[3]; u[n] = f[7]; l[n] = f[14]; s[n] = f[17] }
      function med(x, n,   i, j, v) {
        for (i = 2; i <= n; i++) { v = x[i]; for (j = i - 1; j > 0 && x[j] + 0 > v + 0; j--) x[j + 1] = x[j]; x[j + 1] = v }
        return x[int((n + 1) / 2)] }
      END { printf "%s, %s threads: %s us a pair, %s us CPU a pair, longest call %s ms, all %s s\n",
            b, t, med(w, n), med(u, n), med(l, n), med(s, n) }' "$work/all"
  done
done
