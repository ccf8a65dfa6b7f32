# The check of a README's transcript (sourced, bash): a block whose lines
# after "$ " are commands and whose other lines are their output.
#   lk_transcript_check <who> <output file> <shown line>...
# Every shown line must come, and every line that came (trailing blanks
# aside) must be one the block shows; a "..." in a shown line stands for any
# text. Each fault is named on standard error as "<who>: ..."; answers 1
# when there is one.
lk_transcript_check() {
  local who=$1 out=$2 want line pat found known faults=0 i
  shift 2
  local shown=("$@") patterns=()
  # Glob characters taken literally, "..." any text.
  for want in "${shown[@]}"; do
    patterns+=("$(printf '%s' "$want" | sed -e 's/[][*?\\]/\\&/g' -e 's/\.\.\./*/g')")
  done
  for i in "${!shown[@]}"; do
    found=0
    while IFS= read -r line; do
      line=${line%"${line##*[! ]}"}
      # shellcheck disable=SC2053
      if [[ $line == ${patterns[$i]} ]]; then found=1; break; fi
    done < "$out"
    if [ "$found" = 0 ]; then
      echo "$who: missing output: ${shown[$i]}" >&2
      faults=1
    fi
  done
  while IFS= read -r line; do
    line=${line%"${line##*[! ]}"}
    known=0
    for pat in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      if [[ $line == $pat ]]; then known=1; break; fi
    done
    if [ "$known" = 0 ]; then
      echo "$who: output the README does not show: $line" >&2
      faults=1
    fi
  done < "$out"
  return "$faults"
}

# A block's commands (its lines after "$ ", without it) and the lines it
# shows (the others), one a line.
#   lk_block_commands <block>    lk_block_shown <block>
lk_block_commands() { printf '%s\n' "$1" | grep '^\$ ' | sed 's/^\$ //'; }
lk_block_shown() { printf '%s\n' "$1" | grep -v '^\$ ' || true; }

# A JDK's folder first on PATH, as for a user whose PATH finds that JDK
# first; exits with "<who>: no JDK in <folder>" where a tool is missing.
#   lk_jdk_first <who> <JDK folder> <tool>...
lk_jdk_first() {
  local who=$1 jdk=$2 tool
  shift 2
  for tool in "$@"; do
    [ -x "$jdk/bin/$tool" ] || { echo "$who: no JDK in $jdk" >&2; exit 1; }
  done
  PATH="$jdk/bin:$PATH"
}

# lk_transcript_check of JVMs' output: a JVM started with JAVA_TOOL_OPTIONS
# set (as CI hosts often do) says so on its standard error first, the
# host's line, not the block's: left out.
#   lk_java_transcript_check <who> <output file> <shown line>...
lk_java_transcript_check() {
  local who=$1 out=$2
  shift 2
  grep -v '^Picked up JAVA_TOOL_OPTIONS: ' "$out" > "$out.shown" || true
  lk_transcript_check "$who" "$out.shown" "$@"
}

# The first line of the PATH's java's version.
lk_java_named() { java -version 2>&1 | grep -v '^Picked up' | head -n 1; }
