#!/usr/bin/env bash
# Runs a (sanitized) blorbinfo over every file in the given folders, five
# times each, every run in a fresh temporary folder: with -As, with
# --metadata --contents, with --json -s, with -c --check and with --json
# --check.  Fails on anything a hostile file must not cause:
#   - a sanitizer report, or anything else on standard error;
#   - an exit status other than 0 or 1, a crash or a hang (20 s per run);
#   - an exit status that disagrees with the output: for the JSON runs, 1
#     exactly when the document's errors list is not empty (or, with
#     --check, its findings hold an error); for the text runs, 1 exactly
#     when the JSON run of the same file lists an error of the sections the
#     text run shows (or, with --check, the check counted an error), every
#     such error printed as a line of its own, and no other line that looks
#     like a failure ("Cannot ...", "Unable to open file") printed unless it
#     is the collection's own text (found among the document's strings: a
#     text chunk, a description or the record may hold such a line);
#   - with --check, a text run without the check's count line (unless a
#     "Cannot check file" line, or for a file that is neither a collection,
#     a story nor a record a "Cannot read file" line, stands in its place);
#   - for a file that is not a collection, a text run with letter sections
#     that does not print the map's failure line (the JSON run, which tells
#     what the file is, makes no map);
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
kept=$(mktemp -d)
trap 'rm -rf "$scratch" "$kept"' EXIT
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
    # A file that is neither a collection, a story nor a record (or a zip
    # archive) is not checked: its errors list says what it is instead.
    checked = doc.get("describes", "collection") is not None
    if sys.argv[2] == "check" and checked:
        found = doc.get("check", {}).get("findings")
        if not isinstance(found, list): n = None
        elif n is not None: n += sum(1 for f in found if f.get("severity") == "error")
    print("invalid" if n is None else n)
except Exception:
    print("invalid")' "$1" "$2"
}

# Compares a text run with the JSON run of the same file: prints one line
# per disagreement.
#   cross_check TEXT_OUT STATUS JSON_OUT SECTIONS CHECK
# SECTIONS: the errors list's sections the text run shows, comma-separated;
# CHECK: "check" when the check's error findings count too.
cross_check() {
    /usr/bin/python3 -c '
import json, re, sys
def main():
    text_path, status, json_path, sections, check, letters = sys.argv[1:7]
    sections = set(sections.split(","))
    doc = json.load(open(json_path, encoding="utf-8"))
    errors = [e["message"] for e in doc["errors"] if e["section"] in sections]
    # A file that is not a collection: the JSON run, ours, tells what it is
    # without making a map; the letter sections make one all the same and
    # print its failure line first.
    collection = doc.get("describes", "collection") == "collection"
    map_line = None
    if not collection and letters == "letters":
        text = open(text_path, "rb").read().split(b"\n")
        map_line = next((l.decode("latin-1") for l in text if l.startswith(b"Cannot create map: ")), None)
        if map_line is None:
            print("no map failure line for a file that is not a collection")
        if sections == {"file", "map", "usage_counts", "resources", "split", "chunks", "palette", "texts"}:
            # Letters alone: the map failure line is all there is to say.
            if status != "1":
                print("exit status %s for a file that is not a collection" % status)
            return
    count = len(errors)
    if check == "check" and isinstance(doc.get("check"), dict):
        count += sum(1 for f in doc["check"]["findings"] if f.get("severity") == "error")
    # A text line as the document holds it: UTF-8 where it is, else Latin-1.
    def decoded(b):
        try:
            return b.decode("utf-8")
        except UnicodeDecodeError:
            return b.decode("latin-1")
    lines = [decoded(l) for l in open(text_path, "rb").read().split(b"\n")]
    strings = []
    def walk(v, key=None):
        if key == "errors":
            return
        if isinstance(v, str):
            strings.append(v)
        elif isinstance(v, list):
            for x in v: walk(x)
        elif isinstance(v, dict):
            for k, x in v.items(): walk(x, k)
    walk(doc)
    if map_line is not None:
        count += 1
    if (status == "1") != (count > 0):
        print("exit status %s, and the JSON run lists %d errors of these sections" % (status, count))
    for m in errors:
        if m not in lines:
            print("listed error not printed as a line: %r" % m)
    for line in lines:
        if re.match(r"(Cannot |Unable to open file)", line) and line not in errors and \
                line != map_line and not any(line in s for s in strings):
            print("a failure line the JSON run does not list: %r" % line)
try:
    main()
except Exception as e:
    print("the two runs cannot be compared: %r" % e)
' "$@"
}

# The sections each text run shows, as the errors list names them.
text_sections_As=file,map,usage_counts,resources,split,chunks,palette,texts
text_sections_metadata=file,map,metadata,contents,story,record
text_sections_check=file,map,chunks,check

# run_one INPUT MODE ARGS...: MODE is text, json, check (text) or
# json-check.  Keeps standard output as $kept/out.N and the status as
# $kept/status.N, N counting the runs of this input from 1.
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
        ! grep -q -E '^(Cannot check file|Cannot read file|Unable to open file)' "$scratch/out"; then
        fail "$what" "no check count line"
    fi
    # The text runs' statuses are compared with the JSON runs' lists below.
    run_index=$((run_index + 1))
    cp "$scratch/out" "$kept/out.$run_index"
    echo "$status" >"$kept/status.$run_index"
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
        run_index=0
        run_one "$input" text -As
        run_one "$input" text --metadata --contents
        run_one "$input" json --json -s
        run_one "$input" check -c --check
        run_one "$input" json-check --json --check
        # Each text run against the JSON run that gathers its sections (a
        # run that hung, or a document that is none, was failed above).
        for pair in "1 3 $text_sections_As - letters -As" "2 3 $text_sections_metadata - - --metadata --contents" \
            "4 5 $text_sections_check check letters -c --check"; do
            read -r text json sections check letters args <<<"$pair"
            [ "$(cat "$kept/status.$text")" = 124 ] || [ "$(cat "$kept/status.$json")" = 124 ] && continue
            [ "$(json_error_count "$kept/out.$json" "${check/-/x}")" = invalid ] && continue
            while IFS= read -r problem; do
                fail "$input ($args)" "$problem"
            done < <(cross_check "$kept/out.$text" "$(cat "$kept/status.$text")" "$kept/out.$json" \
                "$sections" "$check" "$letters")
        done
    done < <(find "$dir" -maxdepth 1 -type f -print0 | sort -z)
done

echo "$files files, $runs runs of $(basename "$tool") (-As; --metadata --contents; --json -s; -c --check; --json --check), $bad failures"
[ "$files" -gt 0 ] && [ "$bad" -eq 0 ]
