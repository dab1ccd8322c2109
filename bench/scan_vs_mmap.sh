#!/usr/bin/env bash
# Times `blorbinfo -c` on collections of many small chunks next to a walker
# over the mapped file that prints the same lines (bench/mmap_chunk_walker),
# side by side in one hyperfine run per size, and prints each mean as a
# ratio to the walker's (goal: at most 1.2).  Two shapes of each size: the
# chunks alone, and the same chunks named by an index in file order
# (make_scan_collection's "indexed": the map decodes the index, every entry
# of it, as well).  Then measures, with
# bench/scan_bytes_read.sh, the bytes `blorbinfo -c` reads from a sparse
# 3.75 GiB collection against a 564-byte one with the same chunks.
#
#   bash bench/scan_vs_mmap.sh BLORBINFO MMAP_CHUNK_WALKER MAKE_SCAN_COLLECTION [BLORBINFO_BEFORE]
#
# BLORBINFO_BEFORE, when given, is another build of the tool (an earlier
# commit, say) timed in the same runs, so that before and after share one
# machine state.  Environment: COUNTS (chunk counts, default
# "100000 200000 1000000"), SHAPES (default "chunks indexed"), RUNS (timed
# runs of each command, default 30),
# TMPDIR (where the collections go, default /tmp).  Every command's output
# is compared with the walker's before it is timed; hyperfine sends it to
# /dev/null while timing, so both sides format every line and write it.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 BLORBINFO MMAP_CHUNK_WALKER MAKE_SCAN_COLLECTION [BLORBINFO_BEFORE]"
  exit 2
fi
blorbinfo=$(realpath "$1")
walker=$(realpath "$2")
maker=$(realpath "$3")
before=""
[ $# -eq 4 ] && before=$(realpath "$4")
counts=${COUNTS:-"100000 200000 1000000"}
shapes=${SHAPES:-"chunks indexed"}
runs=${RUNS:-30}
goal=1.2
here=$(dirname "$(realpath "$0")")

command -v hyperfine > /dev/null || { echo "hyperfine is needed (apt-get install hyperfine)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Mean and standard deviation in milliseconds of each command of a hyperfine
# JSON export, one "mean stddev" line per command in the order given.
means() {
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%.3f %.3f" % (r["mean"] * 1000, r["stddev"] * 1000))' "$1"
}

summary=()
misses=0
for shape in $shapes; do
for n in $counts; do
  file="$work/c$n.blb"
  "$maker" "$file" "$shape" "$n"
  "$walker" "$file" > "$work/walker.txt"
  lines=$(wc -l < "$work/walker.txt")
  for tool in "$blorbinfo" $before; do
    "$tool" -c "$file" > "$work/tool.txt"
    cmp -s "$work/walker.txt" "$work/tool.txt" || { echo "$tool -c and the walker differ on $n $shape"; exit 1; }
  done
  echo "== $n $shape: file $(stat -c %s "$file") bytes, $lines lines of output"
  cmds=("$walker $file" "$blorbinfo -c $file")
  [ -n "$before" ] && cmds+=("$before -c $file")
  hyperfine -N --warmup 3 --runs "$runs" --style basic --export-json "$work/t.json" "${cmds[@]}" \
    | grep -E '^(Benchmark|  Time)' || true
  mapfile -t m < <(means "$work/t.json")
  read -r w_mean w_sd <<< "${m[0]}"
  read -r a_mean a_sd <<< "${m[1]}"
  line=$(awk -v n="$n" -v s="$shape" -v w="$w_mean" -v a="$a_mean" -v g="$goal" 'BEGIN {
    printf "%8d %-7s: walker %.2f ms, blorbinfo -c %.2f ms, ratio %.2f (%s)", n, s, w, a, a / w,
      a / w <= g ? "meets the goal" : "misses the goal" }')
  [[ $line == *"misses the goal"* ]] && misses=$((misses + 1))
  if [ -n "$before" ]; then
    read -r b_mean b_sd <<< "${m[2]}"
    line+=$(awk -v w="$w_mean" -v b="$b_mean" 'BEGIN { printf "; before %.2f ms, ratio %.2f", b, b / w }')
  fi
  summary+=("$line")
  rm -f "$file"
done
done

echo
echo "blorbinfo -c against the mapped-file walker (means of $runs runs; goal: ratio at most $goal):"
printf '%s\n' "${summary[@]}"
echo "$misses of ${#summary[@]} collections miss the goal"
echo

if [ -n "$before" ]; then
  bash "$here/scan_bytes_read.sh" "$blorbinfo" "$maker" "$before"
else
  bash "$here/scan_bytes_read.sh" "$blorbinfo" "$maker"
fi
