#!/usr/bin/env bash
# Runs a (sanitized) blorbinfo over every file in the given folders, five
# times each, every run in a fresh temporary folder: with -As, with
# --metadata --contents, with --json -s, with -c --check and with --json
# --check.  Fails on anything a hostile file must not cause:
#   - a sanitizer report, or anything else on standard error;
#   - an exit status other than 0 or 1, a crash or a hang (20 s per run);
#   - an exit status that disagrees with the output: for the text runs, 1
#     exactly when a "Cannot ..." or "Unable ..." line was printed (or, with
#     --check, the check counted an error); for the JSON runs, 1 exactly
#     when the document's errors list is not empty (or, with --check, its
#     findings hold an error);
#   - with --check, a text run without the check's count line (unless a
#     "Cannot check file" line stands in its place);
#   - for the JSON run, standard output that is not exactly one JSON
#     document (checked with /usr/bin/python3's json module);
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

# The number of entries in the document's errors list plus the findings of
# severity error, or "invalid" when standard output is not one JSON document
# holding an errors list (and, with --check, a findings list).
json_error_count() {
    /usr/bin/python3 -c '
import json, sys
try:
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    n = len(doc["errors"]) if isinstance(doc.get("errors"), list) else None
    if sys.argv[2] == "check":
        found = doc.get("check", {}).get("findings")
        if not isinstance(found, list): n = None
        elif n is not None: n += sum(1 for f in found if f.get("severity") == "error")
    print("invalid" if n is None else n)
except Exception:
    print("invalid")' "$1" "$2"
}

# run_one INPUT MODE ARGS...: MODE is text, json, check (text) or
# json-check.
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
    if [ "$mode" = json ] || [ "$mode" = json-check ]; then
        count=$(json_error_count "$scratch/out" "${mode#json-}")
        if [ "$count" = invalid ]; then
            fail "$what" "standard output is not one JSON document with an errors list"
        elif [ "$count" -gt 0 ]; then
            [ "$status" = 1 ] || [ "$status" = 124 ] || fail "$what" "$count errors listed but the exit status is $status"
        else
            [ "$status" = 0 ] || [ "$status" = 124 ] || fail "$what" "exit status $status with an empty errors list"
        fi
    elif [ "$mode" = check ] && [ "$status" != 124 ] &&
        ! grep -q -E '^[0-9]+ errors?, [0-9]+ warnings?, [0-9]+ notes?$' "$scratch/out" &&
        ! grep -q -E '^(Cannot check file|Unable to open file)' "$scratch/out"; then
        fail "$what" "no check count line"
    elif grep -q -E '^(Cannot |Unable to open file)' "$scratch/out" ||
        { [ "$mode" = check ] && grep -q -E '^[1-9][0-9]* errors?, ' "$scratch/out"; }; then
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
        run_one "$input" check -c --check
        run_one "$input" json-check --json --check
    done < <(find "$dir" -maxdepth 1 -type f -print0 | sort -z)
done

echo "$files files, $runs runs of $(basename "$tool") (-As; --metadata --contents; --json -s; -c --check; --json --check), $bad failures"
[ "$files" -gt 0 ] && [ "$bad" -eq 0 ]
