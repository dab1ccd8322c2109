#!/usr/bin/env bash
# Counts the bytes `blorbinfo -c` reads from a collection, with strace: a
# 564-byte collection of 15 chunks against a sparse one of 3.75 GiB with the
# same chunks (three resources of 1280 MiB each, never written).  The scan
# must stay near the chunk headers: the large file may cost at most 1 MiB
# more than the small one.
#
#   bash bench/scan_bytes_read.sh BLORBINFO MAKE_SCAN_COLLECTION [BLORBINFO_BEFORE]
#
# Only the reads of the collection's own descriptor count (strace -y names
# the file of each descriptor); the loader's reads of the libraries are the
# same for both files.  Environment: TMPDIR (default /tmp); the file system
# there must hold sparse files.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BLORBINFO MAKE_SCAN_COLLECTION [BLORBINFO_BEFORE]"
  exit 2
fi
blorbinfo=$(realpath "$1")
maker=$(realpath "$2")
before=""
[ $# -eq 3 ] && before=$(realpath "$3")
limit=$((1024 * 1024))

command -v strace > /dev/null || { echo "strace is needed (apt-get install strace)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-bytes-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$maker" "$work/small.blb" sparse 0
"$maker" "$work/large.blb" sparse 1280
small_size=$(stat -c %s "$work/small.blb")
large_size=$(stat -c %s "$work/large.blb")
large_disk=$(($(stat -c %b "$work/large.blb") * $(stat -c %B "$work/large.blb")))
if [ "$large_disk" -gt $((64 * 1024 * 1024)) ]; then
  echo "the file system under $work does not keep the large collection sparse"
  exit 1
fi

# Prints "BYTES CALLS" read from the file by `TOOL -c FILE`.
bytes_read() {
  local tool=$1 file=$2
  if ! strace -f -y -e trace=read,pread64 -o "$work/trace.txt" "$tool" -c "$file" > "$work/out.txt"; then
    echo "$tool -c $file failed:" >&2
    cat "$work/out.txt" >&2
    exit 1
  fi
  grep -F "<$file>" "$work/trace.txt" | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' \
    | awk '{ s += $1; n++ } END { printf "%d %d\n", s, n }'
}

echo "blorbinfo -c, bytes read from the collection (strace -e trace=read,pread64):"
status=0
for tool in "$blorbinfo" $before; do
  read -r small_bytes small_calls < <(bytes_read "$tool" "$work/small.blb")
  read -r large_bytes large_calls < <(bytes_read "$tool" "$work/large.blb")
  diff=$((large_bytes - small_bytes))
  name=$tool
  [ "$tool" = "$before" ] && name="$tool (before)"
  echo "  $name"
  echo "    $small_size-byte file: $small_bytes bytes in $small_calls reads"
  echo "    $large_size-byte sparse file: $large_bytes bytes in $large_calls reads"
  if [ "$diff" -le "$limit" ]; then verdict=met; else verdict=missed; fi
  echo "    difference: $diff bytes (goal: at most $limit, $verdict)"
  # The goal binds the tool being measured, not the earlier build.
  [ "$tool" = "$blorbinfo" ] && [ "$verdict" = missed ] && status=1
done
exit $status
