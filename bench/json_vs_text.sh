#!/usr/bin/env bash
# Times `blorbinfo --json` against `blorbinfo -A` on collections of 10^4,
# 10^5 and 10^6 chunks, side by side in one hyperfine run per size, and
# prints the ratio of the mean times (goal: --json at most 2 times -A) and
# of the peak memory of one run of each (goal: at most 1.5 times).  The same run
# times `blorbinfo -A --metadata --contents`, the text of everything the
# document holds, so that the ratio splits into the cost of reading every
# resource's first bytes (which -A never does) and the cost of writing JSON
# instead of text.
#
#   bash bench/json_vs_text.sh BLORBINFO MAKE_INFO_COLLECTION
#
# Each collection is "make_info_collection many": apart from the index, a
# story and an "RDes", every chunk is a picture or sound resource named by
# the index, so --json reads the first bytes of every one of them (and the
# last page of every Ogg stream) where -A reads none.  Environment: SIZES
# (default "10000 100000 1000000"), RUNS (hyperfine --runs, default 10),
# TMPDIR.  At 10^6 entries the "RDes" is past the read limit, so both print
# their failure line for it and exit 1; they are timed all the same.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBINFO MAKE_INFO_COLLECTION"
  exit 2
fi
blorbinfo=$(realpath "$1")
maker=$(realpath "$2")
sizes=${SIZES:-10000 100000 1000000}
runs=${RUNS:-10}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-json-XXXXXX")
trap 'rm -rf "$work"' EXIT

missed=0
for n in $sizes; do
  file="$work/many-$n.blb"
  "$maker" many "$file" "$n"
  # Both must run to the end and the document must parse before anything
  # is timed (exit 1 is a failure line of the file's, 2 and up are not).
  "$blorbinfo" -A "$file" >"$work/text.out" || [ $? -eq 1 ] || { echo "-A failed on $file"; exit 1; }
  "$blorbinfo" --json "$file" >"$work/json.out" || [ $? -eq 1 ] || { echo "--json failed on $file"; exit 1; }
  /usr/bin/python3 -m json.tool "$work/json.out" >/dev/null || { echo "--json printed no valid JSON"; exit 1; }
  echo "collection of $n chunks: $(stat -c %s "$file") bytes; -A prints $(stat -c %s "$work/text.out")," \
    "--json $(stat -c %s "$work/json.out") bytes"
  hyperfine --style basic --warmup 2 --runs "$runs" -N -i \
    --export-json "$work/times-$n.json" \
    -n "blorbinfo -A" "$blorbinfo -A $file" \
    -n "blorbinfo -A --metadata --contents" "$blorbinfo -A --metadata --contents $file" \
    -n "blorbinfo --json" "$blorbinfo --json $file" >"$work/hyperfine-$n.log" 2>&1 ||
    { cat "$work/hyperfine-$n.log"; exit 1; }
  grep -E "Time \(mean|^Benchmark" "$work/hyperfine-$n.log" | sed 's/^/  /'
  read -r ratio text_ratio < <(/usr/bin/python3 -c '
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
j = r["blorbinfo --json"]
print("%.2f %.2f" % (j / r["blorbinfo -A"], j / r["blorbinfo -A --metadata --contents"]))' "$work/times-$n.json")
  verdict=met
  awk -v r="$ratio" 'BEGIN { exit !(r <= 2) }' || { verdict=missed; missed=1; }
  echo "  $n chunks: --json / -A = $ratio (goal: at most 2, $verdict);" \
    "--json / -A --metadata --contents = $text_ratio"
  # Peak resident memory of one run each, as the kernel counts a child's.
  peak() {
    /usr/bin/python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
  }
  text_kb=$(peak "$blorbinfo" -A "$file")
  json_kb=$(peak "$blorbinfo" --json "$file")
  mem_ratio=$(awk -v j="$json_kb" -v t="$text_kb" 'BEGIN { printf "%.2f", j / t }')
  verdict=met
  awk -v r="$mem_ratio" 'BEGIN { exit !(r <= 1.5) }' || { verdict=missed; missed=1; }
  echo "  $n chunks: peak memory -A $text_kb KiB, --json $json_kb KiB, ratio $mem_ratio" \
    "(goal: at most 1.5, $verdict)"
done
exit 0
