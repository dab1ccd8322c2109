#!/usr/bin/env bash
# Checks that the library's source files stand in layers: each object of the
# archive may take symbols only from objects of a lower layer, so no two
# files call each other, directly or round a circle.  Reads what each object
# defines and what it leaves undefined (nm), so it sees calls and data alike.
#
#   scripts/check_layers.sh build/libblorbmap.a
#
# The layers, lowest first.  A file not named here (a new part of the top)
# belongs to the top, above map creation and destruction: nothing of the
# library may call it.  The check's files are one part of the top and may
# call each other; so are the writer's.  The format's facts (facts.cpp)
# stand beside the basics and call nothing.
set -euo pipefail
archive=${1:?usage: check_layers.sh LIBRARY-ARCHIVE}
[ -f "$archive" ] || { echo "check_layers: no archive $archive" >&2; exit 2; }

layer_of() {
    case "$1" in
    basics | facts | record_rules) echo 1 ;;
    map) echo 2 ;;
    hints | content | story_info | metadata) echo 3 ;;
    story) echo 4 ;; # parses a record a story carries
    ifid | record_edit) echo 5 ;; # ifid reads the metadata record and the story; record_edit the story formats
    lifecycle) echo 6 ;; # the map made and destroyed whole
    mend) echo 8 ;; # uses the writer and the check
    *) echo 7 ;;
    esac
}
# The part of the top a file belongs to: the check's files share one, and
# the writer's another.
part_of() {
    case "$1" in
    check | check_*) echo check ;;
    writer | writer_*) echo writer ;;
    *) echo "$1" ;;
    esac
}

# "object symbol" lines: strong definitions, and undefined references.
defs=$(nm -A -P --defined-only "$archive" | awk '$3 ~ /^[TDBR]$/ {print $1, $2}')
refs=$(nm -A -P --undefined-only "$archive" | awk '{print $1, $2}')
# nm names a member archive[member.cpp.o]:
member() { sed -E 's/^.*\[(.*)\.cpp\.o\]:?$/\1/'; }
declare -A definer_of
while read -r object symbol; do
    [ -n "${definer_of[$symbol]:-}" ] || definer_of[$symbol]=$(member <<<"$object")
done <<<"$defs"

bad=0
edges=0
while read -r user symbol; do
    to=${definer_of[$symbol]:-}
    [ -n "$to" ] || continue # from the C++ runtime or expat
    from=$(member <<<"$user")
    [ "$from" != "$to" ] || continue
    edges=$((edges + 1))
    lf=$(layer_of "$from")
    lt=$(layer_of "$to")
    if [ "$lt" -lt "$lf" ]; then continue; fi
    if [ "$lf" -eq 7 ] && [ "$lt" -eq 7 ] && [ "$(part_of "$from")" = "$(part_of "$to")" ]; then continue; fi
    echo "check_layers: $from.cpp (layer $lf) uses $(c++filt "$symbol") of $to.cpp (layer $lt)"
    bad=$((bad + 1))
done <<<"$refs"

[ "$edges" -gt 0 ] || { echo "check_layers: no calls between the objects of $archive: wrong archive?" >&2; exit 2; }
if [ "$bad" -gt 0 ]; then
    echo "check_layers: $bad use(s) against the layers (see library/internal.h)"
    exit 1
fi
echo "check_layers: $edges uses between the library's files, each of a lower layer"
