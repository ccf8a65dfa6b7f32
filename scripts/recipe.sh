#!/usr/bin/env bash
# Runs the recipe "A first run" of peers/lktabsrv/README.md as it stands: a
# standalone enqueue server and two Java clients. The commands are taken from
# the README's block (the lines after "$ "), with a free port in place of
# 3201, a folder of its own in place of /tmp/lkrecipe and a system number
# no program uses in place of 42, and nothing else but one check after the
# README's own wait for the port: that the server still runs (a port taken
# meanwhile makes the recipe run again on another). Every other line of the
# block is output that must come, and every line that comes (standard output
# and standard error, trailing blanks aside) must be one the block shows: a
# "..." in a line of the block stands for any text (scripts/transcript.sh).
# Builds first when the build tree lacks the server (the repository's build
# tree only: one given must hold it). With a JDK's folder, its java runs the
# clients (its bin first on PATH), as for a user whose PATH finds that JDK
# first; without, the PATH's.
#   scripts/recipe.sh [build dir [JDK folder]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -z "${1:-}" ]; then
  [ -x build/lib/lktabsrv ] && [ -f build/java/lktabnat_demo.jar ] || bash scripts/build.sh build
fi
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/lib/lktabsrv" ] && [ -f "$build/java/lktabnat_demo.jar" ] ||
  { echo "recipe.sh: no server or demo in $build" >&2; exit 1; }
. "$root/scripts/sysnr.sh"
. "$root/scripts/transcript.sh"
[ -z "${2:-}" ] || lk_jdk_first recipe.sh "$2" java
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A port that is truly free. Outside the kernel's range for outgoing
# connections: a port that another program's connection holds there has no
# listener, and the server's bind would fail on it. Proven free by binding
# it where python3 is at hand, else by finding no listener on it. Should the
# server still find it in use (taken meanwhile), the recipe runs again on
# another port.
read -r eph_lo eph_hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { eph_lo=32768; eph_hi=60999; }
free() {
  if command -v python3 > /dev/null; then
    python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}
pick_port() {
  # The candidates: 10000 up to the range, and above it up to 65535.
  local below=$((eph_lo - 10000)) above=$((65535 - eph_hi)) n p
  ((below > 0)) || below=0
  ((above > 0)) || above=0
  for _ in $(seq 200); do
    if ((below + above > 0)); then
      n=$(((RANDOM * 32768 + RANDOM) % (below + above)))
      if ((n < below)); then p=$((10000 + n)); else p=$((eph_hi + 1 + n - below)); fi
    else
      p=$((10000 + (RANDOM * 32768 + RANDOM) % 55536))  # no port outside the range: any that binds
    fi
    if free "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
# A system number of its own: a free one of the scripts' range, reserved like
# the tests' (scripts/sysnr.sh); the server's stop removes its table only when
# the number had no objects at its start.
lk_sysnr_take
nr=$LK_SYSNR

block=$(awk '/^## A first run/{f=1} f && /^```/{n++; if (n == 2) exit; next} f && n == 1' peers/lktabsrv/README.md)
[ -n "$block" ] || { echo "recipe.sh: no recipe in peers/lktabsrv/README.md" >&2; exit 1; }
subst() { sed -e "s/3201/$port/g" -e "s|/tmp/lkrecipe|$work/run|g" -e "s/NR=42/NR=$nr/g" -e "s|B=\$PWD/build|B=$build|"; }
for attempt in 1 2 3 4 5; do
  port=$(pick_port) || { echo "recipe.sh: no free port" >&2; exit 1; }
  rm -rf "$work/run"
  # The commands as written; after the README's wait for the port, a server
  # that is gone ends them (75), rather than the clients' waits for it.
  {
    echo 'set -e'
    echo "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT"
    lk_block_commands "$block" | subst |
      awk '{ print } /\/dev\/tcp\// { print "[ -n \"$(jobs -rp)\" ] || exit 75" }'
  } > "$work/commands.sh"
  cd "$root"
  rc=0
  timeout 300 bash "$work/commands.sh" > "$work/out.txt" 2>&1 || rc=$?
  [ "$rc" = 0 ] && break
  if [ "$rc" = 75 ] && grep -q "port $port .*is in use" "$work/out.txt"; then
    echo "recipe.sh: port $port was taken meanwhile: again on another" >&2
    continue
  fi
  echo "recipe.sh: the recipe failed; its output:" >&2
  cat "$work/out.txt" >&2
  exit 1
done
[ "$rc" = 0 ] || { echo "recipe.sh: every port tried was in use" >&2; exit 1; }
mapfile -t shown < <(lk_block_shown "$block" | subst)
missing=0
lk_java_transcript_check recipe.sh "$work/out.txt" "${shown[@]}" || missing=1
if [ "$missing" != 0 ]; then
  echo "recipe.sh: the recipe's output:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
[ -z "${RECIPE_SHOW:-}" ] || cat "$work/out.txt"
echo "recipe.sh: the README's recipe ran as written (port $port, system $nr, $(lk_java_named))"
