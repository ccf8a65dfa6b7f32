#!/usr/bin/env bash
# Runs the recipe "A first run" of peers/lktabsrv/README.md as it stands: a
# standalone enqueue server and two Java clients. The commands are taken from
# the README's block (the lines after "$ "), with a free port in place of
# 3201, a folder of its own in place of /tmp/lkrecipe and a system number
# no program uses in place of 42, and nothing else: the wait for the port
# after the server's start is the README's own line. Every other line of the
# block is output that must come (up to a "..." in it). Builds first when the
# build tree lacks the server.
#   scripts/recipe.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -x build/lib/lktabsrv ] && [ -f build/java/lktabnat_demo.jar ] || bash scripts/build.sh build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=0
for _ in $(seq 200); do
  p=$((20000 + RANDOM % 40000))
  if free "$p"; then port=$p; break; fi
done
[ "$port" != 0 ] || { echo "recipe.sh: no free port" >&2; exit 1; }
# A system number of its own: a free one of the scripts' range, reserved like
# the tests' (scripts/sysnr.sh); the server's stop removes its table only when
# the number had no objects at its start.
. "$root/scripts/sysnr.sh"
lk_sysnr_take
nr=$LK_SYSNR

block=$(awk '/^## A first run/{f=1} f && /^```/{n++; if (n == 2) exit; next} f && n == 1' peers/lktabsrv/README.md)
[ -n "$block" ] || { echo "recipe.sh: no recipe in peers/lktabsrv/README.md" >&2; exit 1; }
subst() { sed -e "s/3201/$port/g" -e "s|/tmp/lkrecipe|$work/run|g" -e "s/NR=42/NR=$nr/g"; }
{
  echo 'set -e'
  echo "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT"
  printf '%s\n' "$block" | grep '^\$ ' | sed 's/^\$ //' | subst
} > "$work/commands.sh"
cd "$root"
if ! timeout 300 bash "$work/commands.sh" > "$work/out.txt" 2>&1; then
  echo "recipe.sh: the recipe failed; its output:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
missing=0
while IFS= read -r want; do
  prefix=${want%%...*}
  if ! grep -qF -- "$prefix" "$work/out.txt"; then
    echo "recipe.sh: missing output: $want" >&2
    missing=1
  fi
done < <(printf '%s\n' "$block" | grep -v '^\$ ' | subst)
if [ "$missing" != 0 ]; then
  echo "recipe.sh: the recipe's output:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
[ -z "${RECIPE_SHOW:-}" ] || cat "$work/out.txt"
echo "recipe.sh: the README's recipe ran as written (port $port, system $nr)"
