#!/usr/bin/env bash
# Story files: the bytes identification reads per file against its size
# (each at most what its format's rule needs), and the time of the MD5
# forms against md5sum over the same files (goal: at most 1.1 times).
#
#   bash bench/story_md5_vs_md5sum.sh STORY_READS [MIB]
#
# Writes made-up stories of every format (those read whole of MIB MiB,
# default 256) under TMPDIR, then the shared story files if present.  Times
# are the best of five runs, the files in the page cache.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 STORY_READS [MIB]"; exit 2; }
tool=$(realpath "$1")
mib=${2:-256}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-story-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$tool" make "$work" "$mib"
shared="$here/../../shared/stories"
files=("$work"/*)
[ -d "$shared" ] && files+=("$shared"/*.z5 "$shared"/*.z8 "$shared"/*.ulx "$shared"/*.t3 "$shared"/*.a3c \
                             "$shared"/*.acd "$shared"/*.hex "$shared"/*.taf)
echo "== bytes read"
"$tool" reads "${files[@]}"

best() { # best wall time of five runs of "$@", in seconds
  local best=""
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    local t
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

echo "== MD5 forms against md5sum (best of 5)"
printf "%-12s %10s %10s %7s\n" file identify md5sum ratio
worst=0
for f in "$work"/big.t3 "$work"/big.gam "$work"/big.taf "$work"/big.l9 "$work"/big.dat "$work"/big.acd \
         "$work"/big.a3c "$work"/big.html "$work"/big.exe "$work"/big.bin "$work"/big.mag "$work"/big.agx; do
  cat "$f" > /dev/null
  a=$(best "$tool" identify "$f")
  b=$(best md5sum "$f")
  r=$(echo "$a / $b" | bc -l)
  printf "%-12s %10.3f %10.3f %7.3f\n" "$(basename "$f")" "$a" "$b" "$r"
  if [ "$(echo "$r > $worst" | bc -l)" = 1 ]; then worst=$r; fi
done
printf "worst ratio %.3f (goal 1.1)\n" "$worst"
