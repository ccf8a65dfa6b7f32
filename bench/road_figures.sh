#!/usr/bin/env bash
# The lock road's figures beside their yardsticks, each pair measured in the
# same program and run, in rounds; a table of medians and ranges at the end.
# Builds nothing: it runs bench_lockroad and bench_listing (and bench_os for
# the cost of one clock read) of a plain build.
#
#   bench/road_figures.sh [-r rounds] [-b other build] [-q] [-c] [-o dir] [build dir]
#     -r  rounds (default 3); a figure is the median of its rounds
#     -b  a second build (binaries of an earlier commit) run in the same
#         rounds, the two alternating (AB, BA, AB, ...), each with its own table
#     -q  without the 10^7-pair row (about 15 s a round)
#     -c  instructions per pair of the C pair and of floor (a), by callgrind
#     -o  keep each run's JSON output and load in this folder
# The shared table belongs to a free system number of the benchmarks' range
# (scripts/sysnr.sh; ORVSYSTEM overrides); each run of bench_lockroad removes
# the objects it made at its end.
set -euo pipefail
rounds=3 other="" quick=0 grind=0 out=""
while getopts "r:b:qco:" opt; do
  case $opt in
    r) rounds=$OPTARG ;; b) other=$(cd "$OPTARG" && pwd) ;; q) quick=1 ;; c) grind=1 ;; o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../scripts/sysnr.sh"
if [ -z "${ORVSYSTEM:-}" ]; then lk_sysnr_take; export ORVSYSTEM=$LK_SYSNR; fi
if [ -z "$out" ]; then out=$(mktemp -d); trap 'rm -rf "$out"' EXIT; fi
mkdir -p "$out"

filter='FloorHash180|CPairLocal|FourProcesses|JniFloorOp|JavaPairLocal|JavaOpDummy'
[ "$quick" = 1 ] || filter="$filter|TenMillionPairs"
builds=("$build"); [ -n "$other" ] && builds+=("$other")

run() {  # run <label> <build> <round>
  local tag="$out/$1-$3"
  uptime > "$tag-load.txt"
  "$2/bench/bench_lockroad" --benchmark_filter="$filter" --benchmark_format=json > "$tag-lockroad.json" 2> /dev/null
  "$2/bench/bench_listing" --benchmark_filter='ListingBesideFloor' --benchmark_format=json \
    > "$tag-listing.json" 2> /dev/null
  if [ -x "$2/bench/bench_os" ]; then
    "$2/bench/bench_os" --benchmark_filter='ClockGettimeMonotonic|BM_PfClock$' --benchmark_format=json \
      > "$tag-os.json" 2> /dev/null
  fi
  uptime >> "$tag-load.txt"
}

for ((r = 1; r <= rounds; r++)); do
  order=(0 1); [ $((r % 2)) = 0 ] && order=(1 0)
  for i in "${order[@]}"; do
    [ "$i" -lt "${#builds[@]}" ] || continue
    echo "round $r: ${builds[$i]} ($(uptime | sed 's/.*load/load/'))" >&2
    run "b$i" "${builds[$i]}" "$r"
  done
done

if [ "$grind" = 1 ] && command -v valgrind > /dev/null; then
  for i in "${!builds[@]}"; do
    for what in pairs floor; do
      fn=lkRunPairs; [ $what = floor ] && fn=lkRunFloorPairs
      valgrind --tool=callgrind --toggle-collect=$fn --callgrind-out-file="$out/b$i-$what.cg" \
        "${builds[$i]}/bench/bench_lockroad" --callgrind-$what 2000 > /dev/null 2>&1
    done
  done
fi

python3 - "$out" "${builds[@]}" <<'PY'
import json, re, statistics, sys
out, builds = sys.argv[1], sys.argv[2:]
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

def key(name):  # the benchmark's name and its numeric argument, if any
    parts = name.split("/")
    return parts[0] + ("/" + parts[1] if len(parts) > 1 and parts[1].isdigit() else "")

def load(path):
    try:
        with open(path) as f:
            return {key(b["name"]): b for b in json.load(f)["benchmarks"]}
    except (OSError, ValueError, KeyError):
        return {}

def per_ns(runs, name):  # CPU ns per pair, call or line
    b = runs.get(name)
    return b["per_item"] * 1e9 if b and "per_item" in b and not b.get("error_occurred") else None

def beside(runs, name):  # the listing and its floor per line, measured in turns
    b = runs.get(name)
    return (b.get("list_ns"), b.get("floor_ns")) if b and not b.get("error_occurred") else (None, None)

def rate(runs, name):  # pairs per second of four processes (wall time)
    b = runs.get(name)
    return b["items_per_second"] if b and "items_per_second" in b else None

def rounds(i):
    r = 1
    while True:
        lr, li = load(f"{out}/b{i}-{r}-lockroad.json"), load(f"{out}/b{i}-{r}-listing.json")
        if not lr and not li:
            return
        os_ = load(f"{out}/b{i}-{r}-os.json")
        load_txt = open(f"{out}/b{i}-{r}-load.txt").read().split("\n")
        cpair, floor, jfloor = per_ns(lr, "BM_CPairLocal"), per_ns(lr, "BM_FloorHash180"), per_ns(lr, "BM_JniFloorOp")
        long = lr.get("BM_TenMillionPairs", {})
        yield {
            "(1) C pair / floor (a), CPU ns": (cpair, floor),
            "(2) Java pair / (C pair + 1.2 x two (b)), CPU ns": (per_ns(lr, "BM_JavaPairLocal"),
                                                         cpair + 2.4 * jfloor if cpair and jfloor else None),
            "(3) DUMMY op / (b), CPU ns": (per_ns(lr, "BM_JavaOpDummy"), jfloor),
            "(4) listing to Java / (c), 100 lines, CPU ns a line": beside(li, "BM_ListingBesideFloor/100"),
            "(4) listing to Java / (c), 100,000 lines, CPU ns a line": beside(li, "BM_ListingBesideFloor/100000"),
            "(5) 4 processes / 4 x fcntl, pairs/s": (rate(lr, "BM_FourProcessesLockRoad"),
                                                     rate(lr, "BM_FourProcessesFcntl")),
            "(6) 10^7 pairs, wall / CPU, s": ((long["real_time"] * unit[long["time_unit"]]) if long else None,
                                             (long["cpu_time"] * unit[long["time_unit"]]) if long else None),
            "clock": (per_ns(os_, "BM_ClockGettimeMonotonic") or (os_.get("BM_ClockGettimeMonotonic") or {}).get("cpu_time"),
                      (os_.get("BM_PfClock") or {}).get("cpu_time")),
            "load": [re.sub(r".*load average: ", "", t) for t in load_txt if t],
            "wall_per_cpu": long.get("wall_per_cpu"),
        }
        r += 1

targets = {"(1)": (5.0, 1), "(2)": (1.0, 1), "(3)": (1.5, 1), "(4)": (1.2, 1), "(5)": (1.0, -1), "(6)": (1.2, 1)}

def span(xs, fmt):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "-", None
    m = statistics.median(xs)
    return (f"{fmt(m)} [{fmt(min(xs))}-{fmt(max(xs))}]" if len(xs) > 1 else fmt(m)), m

def num(x):
    return f"{x / 1000:,.1f}k" if x >= 100000 else (f"{x:,.0f}" if x >= 100 else f"{x:.3g}")

for i, b in enumerate(builds):
    rs = list(rounds(i))
    print(f"\n{b}: {len(rs)} rounds; load (1/5/15 min) before and after each round:")
    for k, r in enumerate(rs, 1):
        print(f"  round {k}: " + " -> ".join(r["load"]))
    print("| figure | measured | yardstick | ratio | target | |")
    print("|---|---|---|---|---|---|")
    for name in [k for k in rs[0] if k.startswith("(")] if rs else []:
        pairs = [r[name] for r in rs]
        if name.startswith("(6)"):
            ratios = [r["wall_per_cpu"] for r in rs]
        else:
            ratios = [a / y if a and y else None for a, y in pairs]
        m, _ = span([a for a, _ in pairs], num)
        y, _ = span([y for _, y in pairs], num)
        q, med = span(ratios, lambda x: f"{x:.2f}")
        lim, sense = targets[name[:3]]
        verdict = "-" if med is None else ("met" if (med - lim) * sense <= 0 else "missed")
        print(f"| {name} | {m} | {y} | {q} | {'<=' if sense > 0 else '>='} {lim} | {verdict} |")
    c, _ = span([r["clock"][0] for r in rs], lambda x: f"{x:.1f}")
    p, _ = span([r["clock"][1] for r in rs], lambda x: f"{x:.1f}")
    print(f"one clock_gettime(CLOCK_MONOTONIC): {c} ns; one PfClock: {p} ns")
    ins = {}
    for what in ("pairs", "floor"):
        try:
            with open(f"{out}/b{i}-{what}.cg") as f:
                tot = [l for l in f if l.startswith(("summary:", "totals:"))]
            ins[what] = int(tot[-1].split()[1]) / 2000
        except (OSError, IndexError, ValueError):
            pass
    if "pairs" in ins and "floor" in ins:
        print(f"callgrind, instructions per pair: C pair {ins['pairs']:,.0f}, floor (a) {ins['floor']:,.0f}, "
              f"{ins['pairs'] / ins['floor']:.1f}x (target <= 5,000)")
PY
