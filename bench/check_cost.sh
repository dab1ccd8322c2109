#!/usr/bin/env bash
# What `blorbinfo --check` costs, next to `blorbinfo -c` on the same files:
#   1. bytes read from the collection (read and pread64 on its descriptor,
#      strace -y) on the 3.75 GiB sparse collection of 15 chunks of the scan
#      benchmark (goal: a few MiB);
#   2. time, measured side by side by hyperfine, on 200,000 chunks (goal:
#      --check at most 1.5 times -c): the scan benchmark's collection (no
#      index, odd chunks with non-zero pad bytes: about 150,000 findings) and
#      a well-formed one (an index of 199,998 PNG pictures and a Glulx
#      story: no finding).
#
#   bash bench/check_cost.sh BLORBINFO MAKE_SCAN_COLLECTION
#
# Environment: RUNS (hyperfine runs of each, default 20), TMPDIR.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBINFO MAKE_SCAN_COLLECTION"
  exit 2
fi
tool=$(realpath "$1")
maker=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-20}
for need in strace hyperfine /usr/bin/python3; do
  command -v "$need" >/dev/null || { echo "needs $need"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Bytes the reads of `TOOL ARGS FILE` took from FILE itself.
bytes_read() {
  local file=${*: -1}
  strace -f -y -e trace=read,pread64 -o "$work/trace" "$@" > /dev/null || true
  grep -F "<$file>" "$work/trace" | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' | awk '{ s += $1 } END { print s + 0 }'
}

"$maker" "$work/sparse.blb" sparse 1280
size=$(stat -c %s "$work/sparse.blb")
check_bytes=$(bytes_read "$tool" --check "$work/sparse.blb")
list_bytes=$(bytes_read "$tool" -c "$work/sparse.blb")
awk -v s="$size" -v c="$check_bytes" -v l="$list_bytes" 'BEGIN {
  printf "sparse collection of %.0f bytes (15 chunks): --check read %.0f bytes (%.2f MiB), -c %.0f bytes\n", s, c, c / 1048576, l
  printf "goal: --check at most 4 MiB: %s\n", c <= 4 * 1048576 ? "met" : "missed"
}'

"$maker" "$work/chunks.blb" chunks 200000
/usr/bin/python3 "$here/make_check_collection.py" many "$work/indexed.gblorb" 200000
for file in "$work/chunks.blb" "$work/indexed.gblorb"; do
  echo "$(basename "$file"): --check gives $("$tool" --check "$file" | tail -n 2 | head -n 1)"
  hyperfine -N -i -w 3 -r "$runs" --export-json "$work/times.json" \
    "$tool -c $file" "$tool --check $file" | grep -E 'Time'
  /usr/bin/python3 - "$work/times.json" "$(basename "$file")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
c, k = r[0]["mean"], r[1]["mean"]
print("%s, 200,000 chunks: -c %.1f ms, --check %.1f ms (means): ratio %.2f, goal at most 1.5: %s"
      % (sys.argv[2], c * 1000, k * 1000, k / c, "met" if k / c <= 1.5 else "missed"))
PY
done
