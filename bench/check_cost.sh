#!/usr/bin/env bash
# What `blorbinfo --check` costs, next to `blorbinfo -c` on the same files:
#   1. bytes read (read and pread64 system calls, counted by strace) on a
#      3.75 GiB sparse collection of 15 chunks (goal: a few MiB);
#   2. time on a collection of 200,000 chunks, the two commands measured side
#      by side by hyperfine (goal: --check at most 1.5 times -c).
#
#   bash bench/check_cost.sh BLORBINFO      (a release build, say build-release/blorbinfo)
#
# Environment: RUNS (hyperfine runs of each, default 20), COUNT (chunks of
# the second collection, default 200000), TMPDIR (where the files go).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BLORBINFO"
  exit 2
fi
tool=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-20}
count=${COUNT:-200000}
for need in strace hyperfine python3; do
  command -v "$need" >/dev/null || { echo "needs $need"; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Sums what the read calls of one run returned.
bytes_read() {
  strace -f -e trace=read,pread64 -o "$work/trace" "$@" > /dev/null || true
  awk '/^[0-9]+ +(read|pread64)\(/ { n = $NF; if (n ~ /^[0-9]+$/) s += n } END { print s + 0 }' "$work/trace"
}

python3 "$here/make_check_collection.py" sparse "$work/sparse.gblorb"
size=$(stat -c %s "$work/sparse.gblorb")
"$tool" --check "$work/sparse.gblorb" | tail -n 2 | head -n 1 | sed 's/^/sparse collection check: /'
check_bytes=$(bytes_read "$tool" --check "$work/sparse.gblorb")
list_bytes=$(bytes_read "$tool" -c "$work/sparse.gblorb")
awk -v s="$size" -v c="$check_bytes" -v l="$list_bytes" 'BEGIN {
  printf "sparse collection of %.0f bytes (15 chunks): --check read %.0f bytes (%.2f MiB), -c read %.0f bytes (%.2f MiB)\n", s, c, c / 1048576, l, l / 1048576
  printf "goal --check <= 4 MiB: %s\n", c <= 4 * 1048576 ? "met" : "missed"
}'

python3 "$here/make_check_collection.py" many "$work/many.gblorb" "$count"
"$tool" --check "$work/many.gblorb" | tail -n 2 | head -n 1 | sed "s/^/$count-chunk collection check: /"
hyperfine -N -w 3 -r "$runs" --export-json "$work/times.json" \
  "$tool -c $work/many.gblorb" "$tool --check $work/many.gblorb" | grep -E 'Benchmark|Time'
python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
c, k = r[0]["mean"], r[1]["mean"]
print("200,000 chunks: -c %.1f ms, --check %.1f ms (means): ratio %.2f, goal at most 1.5: %s"
      % (c * 1000, k * 1000, k / c, "met" if k / c <= 1.5 else "missed"))
PY
