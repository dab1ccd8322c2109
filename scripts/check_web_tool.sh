#!/usr/bin/env bash
# blorbinfo built for wasm, run by node over the real file system, against
# the native one: the same output, byte for byte, and the same exit status
# for each option set over every file given (folders: every file in them).
#   scripts/check_web_tool.sh NATIVE WASM_JS PATH...
# A PATH that does not exist is skipped with a message (the real files
# beside the project may be absent).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 NATIVE WASM_JS PATH..."; exit 2; }
native=$1 wasm=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

files=()
for path in "$@"; do
    if [ -d "$path" ]; then
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$path" -maxdepth 1 -type f ! -name '*.md' -print0 | sort -z)
    elif [ -e "$path" ]; then
        files+=("$path")
    else
        echo "check_web_tool.sh: $path is absent; skipped"
    fi
done
[ ${#files[@]} -gt 0 ] || { echo "check_web_tool.sh: no files to compare"; exit 1; }

option_sets=("-A" "--json --check" "--metadata --contents")
passed=0 failed=0
for f in "${files[@]}"; do
    for options in "${option_sets[@]}"; do
        read -ra opts <<<"$options"
        n=0; "$native" "${opts[@]}" "$f" >"$tmp/native" 2>&1 || n=$?
        w=0; node --no-experimental-fetch "$wasm" "${opts[@]}" "$f" >"$tmp/wasm" 2>&1 || w=$?
        if [ "$n" -eq "$w" ] && cmp -s "$tmp/native" "$tmp/wasm"; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL: blorbinfo $options $f: exit $n native, $w wasm"
            diff "$tmp/native" "$tmp/wasm" | head -n 6 || true
        fi
    done
done
echo "wasm blorbinfo against native over ${#files[@]} files: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
