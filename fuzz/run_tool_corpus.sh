#!/usr/bin/env bash
# Runs a (sanitized) blorbinfo over every file in the given folders, three
# times each, every run in a fresh temporary folder: with -As, with
# --metadata --contents, and with --json -s.  Fails on anything a hostile
# file must not cause:
#   - a sanitizer report, or anything else on standard error;
#   - an exit status other than 0 or 1, a crash or a hang (20 s per run);
#   - an exit status that disagrees with the output: for the text runs, 1
#     exactly when a "Cannot ..." or "Unable ..." line was printed; for the
#     JSON run, 1 exactly when the document's errors list is not empty;
#   - for the JSON run, standard output that is not exactly one JSON
#     document (checked with jq, or /usr/bin/python3 -m json.tool);
#   - a file created anywhere but as chu_<letter, digit or _><number> in the
#     current folder.
#
#   fuzz/run_tool_corpus.sh TOOL DIR...    (missing folders are passed over)
set -uo pipefail

tool=$(realpath "$1")
shift
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
files=0
runs=0
bad=0

fail() {
    echo "FAIL $1: $2"
    bad=$((bad + 1))
}

# The number of entries in the document's errors list, or "invalid" when
# standard output is not one JSON document holding such a list.
json_error_count() {
    if command -v jq >/dev/null 2>&1; then
        jq -e -s 'if length == 1 and (.[0].errors | type) == "array" then .[0].errors | length
                  else error("not one document with an errors list") end' "$1" 2>/dev/null ||
            echo invalid
    else
        /usr/bin/python3 -c '
import json, sys
try:
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    print(len(doc["errors"]) if isinstance(doc.get("errors"), list) else "invalid")
except Exception:
    print("invalid")' "$1"
    fi
}

# run_one INPUT MODE ARGS...: MODE is text or json.
run_one() {
    local input=$1 mode=$2
    shift 2
    local work="$scratch/work" status name made extra count
    runs=$((runs + 1))
    mkdir "$work"
    (cd "$work" && timeout 20 "$tool" "$@" "$input" >"$scratch/out" 2>"$scratch/err")
    status=$?
    local what="$input ($*)"
    if [ -s "$scratch/err" ]; then
        fail "$what" "standard error not empty:"
        head -n 40 "$scratch/err"
    fi
    case $status in
    0 | 1) ;;
    124) fail "$what" "hang (timed out)" ;;
    *) fail "$what" "exit status $status" ;;
    esac
    if [ "$mode" = json ]; then
        count=$(json_error_count "$scratch/out")
        if [ "$count" = invalid ]; then
            fail "$what" "standard output is not one JSON document with an errors list"
        elif [ "$count" -gt 0 ]; then
            [ "$status" = 1 ] || [ "$status" = 124 ] || fail "$what" "$count errors listed but the exit status is $status"
        else
            [ "$status" = 0 ] || [ "$status" = 124 ] || fail "$what" "exit status $status with an empty errors list"
        fi
    elif grep -q -E '^(Cannot |Unable to open file)' "$scratch/out"; then
        [ "$status" = 1 ] || [ "$status" = 124 ] || fail "$what" "a failure line was printed but the exit status is $status"
    else
        [ "$status" = 0 ] || [ "$status" = 124 ] || fail "$what" "exit status $status without a failure line"
    fi
    # Only plain split-out files, directly in the folder.
    while IFS= read -r -d '' made; do
        name=${made#"$work"/}
        [[ $name =~ ^chu_[A-Za-z0-9_]-?[0-9]+$ ]] || fail "$what" "created unexpected path: $name"
        [ -f "$made" ] && [ ! -L "$made" ] || fail "$what" "created something other than a plain file: $name"
    done < <(find "$work" -mindepth 1 -print0)
    # Nothing beside the folder either (a name such as ../x would land here).
    extra=$(ls -A "$scratch" | grep -v -x -E 'work|out|err')
    [ -z "$extra" ] || fail "$what" "created outside the current folder: $extra"
    rm -rf "$work"
}

for dir in "$@"; do
    [ -d "$dir" ] || { echo "passing over $dir: not there"; continue; }
    while IFS= read -r -d '' input; do
        files=$((files + 1))
        input=$(realpath "$input")
        run_one "$input" text -As
        run_one "$input" text --metadata --contents
        run_one "$input" json --json -s
    done < <(find "$dir" -maxdepth 1 -type f -print0 | sort -z)
done

echo "$files files, $runs runs of $(basename "$tool") (-As; --metadata --contents; --json -s), $bad failures"
[ "$files" -gt 0 ] && [ "$bad" -eq 0 ]
