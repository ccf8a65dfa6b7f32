#!/usr/bin/env bash
# The program of README.md's section "From your own Java code", compiled and
# run as the section writes it: the Java block saved as FirstLock.java in a
# folder of its own (in place of /tmp/lkjava), the commands of the next block
# (the lines after "$ ") run from the repository root with the build tree
# given here in place of $PWD/build and a free system number of the
# scripts' range in place of 43; every other line of that block is output
# that must come, and nothing else may come (scripts/transcript.sh). Then the
# section's removal line runs for that number and must leave none of its
# objects (should it fail, they are removed at the end as well: all were
# made by the run). The
# number comes from the range the scripts, benchmarks and their tests
# reserve by the same lock files: the Java tests' own range (90..98) is
# reserved by locks of another kind, which these would not see.
# With a JDK's folder, its javac and java run the commands (its bin first on
# PATH), as for a user whose PATH finds that JDK first; without, the PATH's.
#   tests/java/readme_java.sh <build dir> [JDK folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
. "$root/scripts/sysnr.sh"
. "$root/scripts/transcript.sh"
[ -z "${2:-}" ] || lk_jdk_first readme_java.sh "$2" javac java
work=$(mktemp -d)
lk_sysnr_take
nr=$LK_SYSNR
cleanup() {
  # The number had no objects when it was reserved: every segment is the run's.
  lk_sysnr_remove_own "$nr" $(lk_sysnr_objects "$nr" | awk '$1 == "m" {print $3}') ||
    echo "readme_java.sh: objects of system $nr left in place" >&2
  rm -rf "$work"
}
trap cleanup EXIT

section=$(awk '/^## /{f = ($0 == "## From your own Java code")} f' "$root/README.md")
code=$(awk '/^```java$/{f=1; next} f && /^```$/{exit} f' <<< "$section")
block=$(awk '/^```java$/{j=1; next} j {if (/^```$/) j=0; next} /^```$/ && !f {f=1; next} f && /^```$/{exit} f' \
  <<< "$section")
[ -n "$code" ] && [ -n "$block" ] || { echo "readme_java.sh: no Java section in README.md" >&2; exit 1; }
mkdir -p "$work/run"
printf '%s\n' "$code" > "$work/run/FirstLock.java"
subst() { sed -e "s|/tmp/lkjava|$work/run|g" -e "s|B=\$PWD/build|B=$build|" -e "s/ORVSYSTEM=43/ORVSYSTEM=$nr/g"; }
{
  echo 'set -e'
  lk_block_commands "$block" | subst
} > "$work/commands.sh"
cd "$root"
rc=0
timeout 300 bash "$work/commands.sh" > "$work/out.txt" 2>&1 || rc=$?
if [ "$rc" != 0 ]; then
  echo "readme_java.sh: the commands failed ($rc); their output:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
mapfile -t shown < <(lk_block_shown "$block" | subst)
if ! lk_java_transcript_check readme_java.sh "$work/out.txt" "${shown[@]}"; then
  echo "readme_java.sh: the output:" >&2
  cat "$work/out.txt" >&2
  if [ -f "$work/run/dev_eq_java" ]; then
    echo "readme_java.sh: the end of its trace dev_eq_java:" >&2
    tail -n 40 "$work/run/dev_eq_java" >&2
  fi
  exit 1
fi
# The removal line: the block after the transcript, for the run's number.
hex=$(printf %02x "$nr")
removal=$(awk '/^```java$/{j=1; next} j {if (/^```$/) j=0; next} /^```$/{n++; next} n == 3' <<< "$section" |
  grep '^\$ ' | sed -e 's/^\$ //' -e "s/0x4c12b/0x4c1$hex/g" -e "s/0x4c22b000/0x4c2${hex}000/g" \
    -e "s/_SEM_43_/_SEM_${nr}_/g")
[ -n "$removal" ] || { echo "readme_java.sh: no removal line after the transcript" >&2; exit 1; }
bash -c "$removal" > /dev/null 2>&1 || true
left="$(lk_sysnr_objects "$nr")$(lk_sysnr_named "$nr")"
if [ -n "$left" ]; then
  echo "readme_java.sh: the removal line left objects of system $nr: $left" >&2
  exit 1
fi
echo "readme_java.sh: the README's Java section ran as written (system $nr, $(lk_java_named))"
