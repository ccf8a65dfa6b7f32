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
