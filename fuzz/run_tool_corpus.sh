#!/usr/bin/env bash
# Runs a (sanitized) blorbinfo with -As --check over every file in the given folders,
# each run in a fresh temporary folder, and fails on anything a hostile file
# must not cause:
#   - a sanitizer report, or anything else on standard error;
#   - an exit status other than 0 or 1, a crash or a hang (20 s per file);
#   - an exit status that disagrees with the output (1 exactly when a
#     "Cannot ..." or "Unable ..." line was printed or the check counted an
#     error);
#   - a check section without its closing count, unless a "Cannot check"
#     line stands in its place;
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
bad=0

fail() {
    echo "FAIL $1: $2"
    bad=$((bad + 1))
}

for dir in "$@"; do
    [ -d "$dir" ] || { echo "passing over $dir: not there"; continue; }
    while IFS= read -r -d '' input; do
        files=$((files + 1))
        input=$(realpath "$input")
        work="$scratch/work"
        mkdir "$work"
        (cd "$work" && timeout 20 "$tool" -As --check "$input" >"$scratch/out" 2>"$scratch/err")
        status=$?
        if [ -s "$scratch/err" ]; then
            fail "$input" "standard error not empty:"
            head -n 40 "$scratch/err"
        fi
        case $status in
        0 | 1) ;;
        124) fail "$input" "hang (timed out)" ;;
        *) fail "$input" "exit status $status" ;;
        esac
        summary='^[0-9]+ errors?, [0-9]+ warnings?, [0-9]+ notes?$'
        if [ "$status" != 124 ] && ! grep -q -E "$summary" "$scratch/out" &&
            ! grep -q -E '^(Cannot check file|Unable to open file)' "$scratch/out"; then
            fail "$input" "no check summary line"
        fi
        if grep -q -E '^(Cannot |Unable to open file)' "$scratch/out" ||
            grep -q -E '^[1-9][0-9]* errors?, ' "$scratch/out"; then
            [ "$status" = 1 ] || fail "$input" "a failure line or a check error was printed but the exit status is $status"
        else
            [ "$status" = 0 ] || [ "$status" = 124 ] || fail "$input" "exit status $status without a failure line or check error"
        fi
        # Only plain split-out files, directly in the folder.
        while IFS= read -r -d '' made; do
            name=${made#"$work"/}
            [[ $name =~ ^chu_[A-Za-z0-9_]-?[0-9]+$ ]] || fail "$input" "created unexpected path: $name"
            [ -f "$made" ] && [ ! -L "$made" ] || fail "$input" "created something other than a plain file: $name"
        done < <(find "$work" -mindepth 1 -print0)
        # Nothing beside the folder either (a name such as ../x would land here).
        extra=$(ls -A "$scratch" | grep -v -x -E 'work|out|err')
        [ -z "$extra" ] || fail "$input" "created outside the current folder: $extra"
        rm -rf "$work"
    done < <(find "$dir" -maxdepth 1 -type f -print0 | sort -z)
done

echo "$files files run through $(basename "$tool") -As --check, $bad failures"
[ "$files" -gt 0 ] && [ "$bad" -eq 0 ]
