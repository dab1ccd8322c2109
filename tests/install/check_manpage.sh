#!/usr/bin/env bash
# Checks the man pages of blorbinfo and blorbpack.
#   check_manpage.sh options PAGE TOOL: every option letter of the tool's usage
#     text (and -h), and every long option --help lists, has its own entry in
#     the page.
#   check_manpage.sh long-options PAGE TOOL: every long option the tool's
#     --help lists has its own entry in the page.
#   check_manpage.sh lint PAGE: groff formats the page without one warning,
#     and each line of its synopsis is one form of the command (the page's
#     name once, at its start); exits 77 (skipped) when groff is not installed.
set -euo pipefail
mode=$1 page=$2

# Every long option --help of tool $1 lists has an entry in the page; the
# names land in $longs.
check_long_options() {
    longs=$("$1" --help | sed -n 's/^  --\([a-z][a-z-]*\):.*/\1/p')
    [ -n "$longs" ] || { echo "FAIL: no long option lines in the --help text"; return 1; }
    local name missing=0
    for name in $longs; do
        if ! grep -qx "\.B \\\\-\\\\-$name" "$page"; then
            echo "FAIL: option --$name has no entry (.B \\-\\-$name) in $page"
            missing=1
        fi
    done
    return $missing
}

case $mode in
options)
    tool=$3
    usage=$("$tool" -h)
    letters=$(printf '%s\n' "$usage" | sed -n 's/^  -\(.\):.*/\1/p')
    [ -n "$letters" ] || { echo "FAIL: no option lines in the usage text"; exit 1; }
    missing=0
    for letter in $letters h; do
        if ! grep -qx "\.B \\\\-$letter" "$page"; then
            echo "FAIL: option -$letter has no entry (.B \\-$letter) in $page"
            missing=1
        fi
    done
    # The long options that --help lists after the usage text.
    check_long_options "$tool" || missing=1
    [ $missing -eq 0 ] || exit 1
    echo "every option has an entry:" $letters h $longs
    ;;
long-options)
    # A tool of long options only (blorbpack): each that --help lists.
    check_long_options "$3" || exit 1
    echo "every long option has an entry:" $longs
    ;;
lint)
    if ! command -v groff >/dev/null 2>&1; then
        echo "groff is not installed: skipped"
        exit 77
    fi
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "FAIL: groff warns about $page:"
        printf '%s\n' "$warnings"
        exit 1
    fi
    # Each synopsis line, formatted wide enough that none wraps, names the
    # command once, at its start: a missing line break joins two forms.
    name=$(basename "$page" .1)
    synopsis=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou -rLL=300n "$page" 2>/dev/null |
        awk '/^SYNOPSIS/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF')
    [ -n "$synopsis" ] || { echo "FAIL: $page has no synopsis"; exit 1; }
    bad=$(printf '%s\n' "$synopsis" | awk -v name="$name" \
        '$1 != name || gsub("(^| )" name "( |$)", "&") != 1')
    if [ -n "$bad" ]; then
        echo "FAIL: synopsis lines of $page that are not one form of $name:"
        printf '%s\n' "$bad"
        exit 1
    fi
    echo "groff formats $page without warnings; its synopsis has one form a line"
    ;;
*)
    echo "usage: $0 options PAGE TOOL | lint PAGE"
    exit 2
    ;;
esac
