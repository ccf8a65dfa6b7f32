#!/usr/bin/env bash
# Keeps the components' interfaces what they say they are. Run by ctest
# (build.ComponentIncludes); by hand: scripts/check_includes.sh [repository root].
#
# The rule. A component src/<c>/ offers other components exactly its header
# <c>/<c>.h and the headers of its own folder that <c>.h includes (it lists
# them to re-export them). Every other header of src/<c>/ is internal: only
# files of the same component include it. Checked are
#   - src/<a>/:   the components themselves;
#   - peers/:     programs that stand in for outside peers, so they see only
#                 what every component offers;
#   - tests/<a>/: the unit tests of component <a>, which may include <a>'s
#                 internal headers (they test them) but other components'
#                 public headers only.
# Not checked: tests/support (the harness shared by every test binary: it
# sets up and removes the key services' objects below the public interface),
# bench/ and fuzz/ (they drive one mechanism directly, which is the point of a
# benchmark or a fuzz target).
#
# What the layering itself permits, and nothing else (see ALLOWED below):
#   - nisvc may include ni/nilayer.h: ni and nisvc form the network layer and
#     share NI's error report and trace statements; no other component may.
#
# Calls up the network layer: NI (ni) stands below the services built on it
# (nisvc) and reaches the buffered layer through the extension table of its
# handles (NiBufExtOp, ni/ni.h). The named calls of nisvc functions that NI
# still makes (start-up and exit, parameters, name look-ups, select-set and
# route steps) are listed in NI_UPCALLS; a call of any other function that a
# nisvc header declares from src/ni fails the check.
#
# Direction: no file of a component (nor its tests) includes a header of a
# component in a higher layer. The layers and their order are read from the
# lk_layer() lines of src/CMakeLists.txt, bottom first; a component named in
# none of them is not checked for direction. A lower layer that must reach up
# does so through a function pointer that the upper one registers.
#
# Order inside a layer: an lk_order() line of src/CMakeLists.txt names the
# levels of one layer's components, bottom first (a quoted group stands side
# by side), and the pairs of one level that include each other by design. A
# file of src/<a> includes a component of its layer only when that one stands
# on a lower level, or is a's pair partner; a component named in no level is
# not checked. Tests stand above the component they test and may include any
# component of its layer. The includes against the order that the design
# keeps are listed in ORDER_EXCEPTIONS.
#
# Also checked: every component folder has a README.md that names its header,
# and every component has its header, except jni: the top layer, which no
# component includes; its interface is the natives the JVM binds.
#
# Calls that no include shows: given the built object files after the root
# (ctest's build.ComponentCalls passes every layer's objects), the check also
# reads each object's undefined symbols (nm), finds the component whose
# objects define each one (an object's component is its folder below the
# layer's "<layer>.dir/" in the build tree), and holds the calls to the same
# rules as the includes: no call into a higher layer, none against the order
# inside a layer (except the calls CALL_EXCEPTIONS names), and none from ni
# into nisvc that NI_UPCALLS does not list. So a call of a function that a
# lower component's header declares but a higher one defines fails too.
#
# Fails (exit 1) listing each offending file, line and include, and each
# offending object and the function it calls.
set -uo pipefail
# --calls-only (before the root): the calls of the objects alone, without
# the include check and the folders' check (build.ComponentIncludes runs
# those; build.ComponentCalls this).
calls_only=0
if [[ ${1:-} == --calls-only ]]; then
  calls_only=1
  shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
shift $(($# > 0 ? 1 : 0))
# Object files: absolute, one by one (a ";"-list counts as its items, as a
# build system passes a target's objects), without "/./" steps.
objects=()
for arg in "$@"; do
  IFS=';' read -ra items <<<"$arg"
  for o in "${items[@]}"; do
    [[ -n $o ]] || continue
    [[ $o == /* ]] || o=$PWD/$o
    objects+=("${o//\/.\//\/}")
  done
done
cd "$root" || exit 2

# "<including component> <included header>" pairs the layering permits.
ALLOWED=(
  "nisvc ni/nilayer.h"
)
# "<including component> <included header>" includes against the order inside
# a layer that the design keeps (none at present: the enqueue server's
# checkpoint reaches the query server's snapshots through the client head's
# table, enqdef/headfuncs.h).
ORDER_EXCEPTIONS=()
# "<calling component> <function>" calls against the order inside a layer that
# the design keeps (none at present).
CALL_EXCEPTIONS=()
# The nisvc functions that NI calls by name (see above).
NI_UPCALLS=(
  NiBufGetSentHdl NiBufIConnect NiBufIExitSections NiBufIGetParam NiBufIHdlInit NiBufIHdlMatch
  NiBufIHostToRoute NiBufIInitSections NiBufIProcMsg NiBufIRouteToTable NiBufISelClear
  NiBufISelDumpTag NiBufISelGetMode NiBufISelGetStat NiBufISelProcess NiBufISelProcessAll
  NiBufISelRemove NiBufISelSet NiBufISendMsg NiBufISetParam NiBufIWriteUserMsg NiHBufPrintBuf
  NiIFlush NiIGetDNSTimeFunc NiIGetDNSTraceLimit NiIGetHostName NiIGetIndexSize NiIGetLocalName
  NiIGetNodeAddr NiIGetRetryTimeout NiIGetServName NiIGetServNo NiIHSExit NiIHSInit NiILHExit
  NiILHInit NiILocalCheck NiISetDNSTimeFunc NiISetDNSTraceLimit NiISetIndexSize NiISetRetryTimeout
  NiPGetMacAddrList NiPGetNodeAddrList
)
# Components without a header of their own.
NO_HEADER=(jni)

fail=0
components=()
for d in src/*/; do
  components+=("$(basename "$d")")
done
declare -A component=()
for c in "${components[@]}"; do component[$c]=1; done

# The public headers of component $1, one "<c>/<x>" per line.
public_of() {
  local c=$1
  echo "$c/$c.h"
  [[ -f src/$c/$c.h ]] &&
    sed -n "s|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"\\($c/[^\"]*\\)\".*|\\1|p" "src/$c/$c.h"
}
declare -A public=()
for c in "${components[@]}"; do
  while read -r h; do public[$h]=1; done < <(public_of "$c")
done
declare -A allowed=()
for pair in "${ALLOWED[@]}"; do allowed[$pair]=1; done

# The layer of each component: "<index> <layer name>", bottom layer 0.
declare -A layer=()
if [[ -f src/CMakeLists.txt ]]; then
  n=0
  while read -r name comps; do
    for c in $comps; do layer[$c]="$n $name"; done
    n=$((n + 1))
  done < <(sed -n 's/^[[:space:]]*lk_layer([[:space:]]*\([A-Za-z0-9_]*\)[[:space:]]*COMPONENTS\([^)]*\)).*/\1 \2/p' src/CMakeLists.txt |
             sed 's/[[:space:]]DEPS.*\|[[:space:]]LIBS.*//')
fi

# The level of each component named by an lk_order() line ("<layer> <index>",
# bottom level 0), and its pairs.
declare -A level=()
declare -A pair=()
if [[ -f src/CMakeLists.txt ]]; then
  while read -r name rest; do
    n=0
    kind=""
    while read -r word; do
      case $word in
        LEVELS | PAIRS) kind=$word; continue ;;
      esac
      if [[ $kind == LEVELS ]]; then
        for c in $word; do level[$c]="$name $n"; done
        n=$((n + 1))
      elif [[ $kind == PAIRS ]]; then
        read -r p1 p2 <<<"$word"
        pair["$p1 $p2"]=1
        pair["$p2 $p1"]=1
      fi
    done < <(xargs -n1 <<<"$rest")
  done < <(sed -n 's/^[[:space:]]*lk_order([[:space:]]*\([A-Za-z0-9_]*\)[[:space:]]*\([^)]*\)).*/\1 \2/p' src/CMakeLists.txt)
fi
declare -A order_exception=()
for e in "${ORDER_EXCEPTIONS[@]}"; do order_exception[$e]=1; done

# Whether file $1 of component $2 may include component $3 by the order inside
# their layer: 0, else 1 with the reason on standard output.
order_allows() {
  local file=$1 a=$2 b=$3
  [[ $file == src/* && -n ${level[$a]:-} && -n ${level[$b]:-} ]] || return 0
  local la=${level[$a]} lb=${level[$b]}
  [[ ${la% *} == "${lb% *}" ]] || return 0
  if ((${lb#* } > ${la#* })); then
    echo "$b above $a in ${la% *}"
    return 1
  fi
  if ((${lb#* } == ${la#* })) && [[ -z ${pair["$a $b"]:-} ]]; then
    echo "$a and $b side by side in ${la% *}"
    return 1
  fi
  return 0
}

if ((!calls_only)); then
# The files checked, and the component each belongs to ("" for peers).
files=()
declare -A owner=()
for c in "${components[@]}"; do
  for d in src/$c tests/$c; do
    [[ -d $d ]] || continue
    while read -r f; do files+=("$f"); owner[$f]=$c; done < <(
      find "$d" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) | sort)
  done
done
if [[ -d peers ]]; then
  while read -r f; do files+=("$f"); owner[$f]=""; done < <(
    find peers -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

# Every include of a path with a folder ("..." or <...>), as "file:line:path".
while IFS=: read -r file line inc; do
  b=${inc%%/*}
  [[ -n ${component[$b]:-} ]] || continue
  [[ -f src/$inc ]] || continue        # a test helper or a generated header
  a=${owner[$file]}
  [[ $b == "$a" ]] && continue
  if [[ -n $a && -n ${layer[$a]:-} && -n ${layer[$b]:-} ]] && ((${layer[$b]%% *} > ${layer[$a]%% *})); then
    echo "$file:$line: includes \"$inc\" of a higher layer ($b in ${layer[$b]#* } above $a in ${layer[$a]#* })"
    fail=1
    continue
  fi
  if [[ -n $a && -z ${order_exception["$a $inc"]:-} ]] && ! why=$(order_allows "$file" "$a" "$b"); then
    echo "$file:$line: includes \"$inc\" against the order inside the layer ($why)"
    fail=1
    continue
  fi
  [[ -n ${public[$inc]:-} ]] && continue
  [[ -n ${allowed["$a $inc"]:-} ]] && continue
  echo "$file:$line: includes \"$inc\", internal to $b (use \"$b/$b.h\" or what it includes)"
  fail=1
done < <(awk '/^[ \t]*#[ \t]*include[ \t]*["<][^">]*\/[^">]*[">]/ {
           s = $0; sub(/^[^"<]*["<]/, "", s); sub(/[">].*/, "", s); print FILENAME ":" FNR ":" s }' "${files[@]}")

# Calls from ni into nisvc that NI_UPCALLS does not list.
if [[ -d src/ni && -d src/nisvc ]]; then
  declare -A upcall=()
  for n in "${NI_UPCALLS[@]}"; do upcall[$n]=1; done
  mapfile -t svc_names < <(cat src/nisvc/*.h 2>/dev/null |
    sed -n 's/^[[:space:]]*ORV_API[^(]*[[:space:]*]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' | sort -u)
  if ((${#svc_names[@]})); then
    pattern=$(IFS='|'; echo "${svc_names[*]}")
    while IFS=: read -r file line name; do
      [[ -n ${upcall[$name]:-} ]] && continue
      echo "$file:$line: calls $name of nisvc, a call up the network layer that NI_UPCALLS does not list"
      fail=1
    done < <(find src/ni -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
               xargs grep -noE "\\b($pattern)\\b" /dev/null | sort -t: -k1,1 -k2,2n -k3,3 -u)
  fi
fi
fi  # calls_only

# The calls of the objects given, against the layers and the order.
if ((${#objects[@]})); then
  declare -A obj_comp=() defined_in=() call_exception=() ni_upcall=() order_of=()
  for e in "${CALL_EXCEPTIONS[@]}"; do call_exception[$e]=1; done
  for n in "${NI_UPCALLS[@]}"; do ni_upcall[$n]=1; done
  for o in "${objects[@]}"; do
    if [[ ! -f $o ]]; then
      echo "$o: no such object file (build first)"
      fail=1
      continue
    fi
    [[ $o == */*.dir/*/* ]] || continue
    c=${o##*.dir/}
    c=${c%%/*}
    [[ -n ${component[$c]:-} ]] && obj_comp[$o]=$c
  done
  objs=("${!obj_comp[@]}")
  if ((${#objs[@]})); then
    # Strong definitions only: an inline function or a template instance is
    # weak and may be defined in every object that uses it.
    while IFS=$'\t' read -r o sym; do
      defined_in[$sym]=${obj_comp[$o]}
    done < <(nm -A -C --defined-only -g "${objs[@]}" 2>/dev/null |
               awk '{ i = index($0, ":"); r = substr($0, i + 1); sub(/^[0-9a-f]* */, "", r)
                      if (r ~ /^[TDBRC] /) print substr($0, 1, i - 1) "\t" substr(r, 3) }')
    while IFS=$'\t' read -r o sym; do
      a=${obj_comp[$o]} b=${defined_in[$sym]:-}
      [[ -n $b && $b != "$a" ]] || continue
      name=${sym%%(*}
      where=${o##*.dir/}
      if [[ -n ${layer[$a]:-} && -n ${layer[$b]:-} ]] && ((${layer[$b]%% *} > ${layer[$a]%% *})); then
        echo "$where: calls $name of a higher layer ($b in ${layer[$b]#* } above $a in ${layer[$a]#* })"
        fail=1
        continue
      fi
      # The order between two components, asked once per pair.
      if [[ -z ${order_of["$a $b"]+x} ]]; then
        order_of["$a $b"]=$(order_allows "src/$a" "$a" "$b")
      fi
      why=${order_of["$a $b"]}
      if [[ -n $why && -z ${call_exception["$a $name"]:-} ]]; then
        echo "$where: calls $name of $b against the order inside the layer ($why)"
        fail=1
      elif [[ $a == ni && $b == nisvc && -z ${ni_upcall[$name]:-} ]]; then
        echo "$where: calls $name of nisvc, a call up the network layer that NI_UPCALLS does not list"
        fail=1
      fi
    done < <(nm -A -C --undefined-only "${objs[@]}" 2>/dev/null |
               awk '{ i = index($0, ":"); r = substr($0, i + 1); sub(/^ *U /, "", r)
                      print substr($0, 1, i - 1) "\t" r }' | sort -u)
  fi
fi

if ((!calls_only)); then
for c in "${components[@]}"; do
  needs_header=1
  for n in "${NO_HEADER[@]}"; do [[ $n == "$c" ]] && needs_header=0; done
  if ((needs_header)) && [[ ! -f src/$c/$c.h ]]; then
    echo "src/$c: no component header $c.h"
    fail=1
  fi
  if [[ ! -f src/$c/README.md ]]; then
    echo "src/$c: no README.md"
    fail=1
  elif ((needs_header)) && ! grep -q "$c\.h" "src/$c/README.md"; then
    echo "src/$c/README.md: does not say what $c.h offers"
    fail=1
  fi
done
fi  # calls_only

exit $fail
