#!/usr/bin/env bash
# The shared library must export exactly the operations that the public
# header declares with BB_API (no internal helper, no instantiated template,
# nothing a build adds) and carry the SONAME libblorbmap.so.1.
# Arguments: the shared library, the public header.
set -euo pipefail
lib=$1 header=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-exports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

sed -n 's/^BB_API[^(]*[ *]\(bb_[A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort >"$tmp/declared"
LC_ALL=C nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort >"$tmp/exported"

if [ ! -s "$tmp/declared" ]; then
    echo "FAIL: no BB_API declaration found in $header"
    exit 1
fi
if ! diff -u "$tmp/declared" "$tmp/exported" >"$tmp/diff"; then
    echo "FAIL: exported symbols differ from the BB_API declarations (- declared, + exported):"
    cat "$tmp/diff"
    exit 1
fi
soname=$(LC_ALL=C readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != libblorbmap.so.1 ]; then
    echo "FAIL: SONAME is '$soname', not libblorbmap.so.1"
    exit 1
fi
echo "$(wc -l <"$tmp/exported") bb_ operations exported, nothing else; SONAME $soname"
