#!/usr/bin/env bash
# Counts the bytes `blorbinfo --contents` (and `--json`) read from a sparse
# collection of 512 MiB, with strace on read and pread64 (goal: a few MiB).
#
#   bash bench/contents_reads.sh BLORBINFO MAKE_INFO_COLLECTION
#
# The collection ("make_info_collection large", MIB in the environment,
# default 512) holds a Z-code story, a PNG, a JPEG, an AIFF and an Ogg Vorbis
# sound of about 100 MiB each; the Ogg stream's length is on its last page.
# Only the reads from the collection's descriptor are summed.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBINFO MAKE_INFO_COLLECTION"
  exit 2
fi
blorbinfo=$(realpath "$1")
maker=$(realpath "$2")
mib=${MIB:-512}
command -v strace >/dev/null || { echo "strace is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-reads-XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/large.blb"
"$maker" large "$file" "$mib"
echo "collection: $(stat -c %s "$file") bytes ($(du -k "$file" | cut -f1) KiB on disk)"

for args in "--contents" "--json" "-A"; do
  strace -f -qq -e trace=openat,read,pread64 -o "$work/trace" "$blorbinfo" $args "$file" >"$work/out" || true
  # The descriptor the collection was opened on, then every read from it.
  fd=$(sed -n 's/.*openat(.*"'"${file//\//\\/}"'", O_RDONLY[^)]*) = \([0-9]*\)$/\1/p' "$work/trace" | head -n 1)
  [ -n "$fd" ] || { echo "the trace shows no open of the collection"; exit 1; }
  awk -v fd="$fd" -v label="$args" '
    $0 ~ "(read|pread64)\\(" fd "," { n = $NF; if (n > 0) { bytes += n; calls++ } }
    END { printf "  blorbinfo %-10s read %d bytes (%.2f MiB) in %d calls\n", label, bytes, bytes / 1048576, calls }
  ' "$work/trace"
  if [ "$args" = "--contents" ]; then sed 's/^/    /' "$work/out"; fi
done
