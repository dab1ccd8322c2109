#!/bin/sh
# The library's objects (the static archive given) call no C++ allocation
# and raise no exception: no reference to operator new or delete, to a throw
# or to any compiled part of the C++ standard library (its containers and
# strings allocate and throw there; the inline algorithms leave no
# reference), and no allocation outside
# the allocator in map.cpp (bbi_alloc and its kin).  So every allocation can
# fail as BB_E_NOMEM, the fault-injection tests reach each one, and no
# exception can leave a C function of the library.
set -eu
archive="$1"
symbols=$(nm -A -u -C "$archive")
# Worth nothing unless the archive's own references were read.
if ! printf '%s\n' "$symbols" | grep -q 'bbi_alloc'; then
    echo "no undefined symbols read from $archive" >&2
    exit 1
fi
status=0
throwing=$(printf '%s\n' "$symbols" |
    grep -E 'operator new|operator delete|__cxa_throw|__cxa_rethrow|__cxa_allocate_exception| U std::' || true)
if [ -n "$throwing" ]; then
    echo "C++ allocation or exceptions in the library:" >&2
    printf '%s\n' "$throwing" >&2
    status=1
fi
# The compiler may turn the zeroed allocation into calloc: map.cpp only.
direct=$(printf '%s\n' "$symbols" | grep -E ' U (malloc|calloc|realloc|strdup|strndup|free)$' |
    grep -v '^[^:]*:map\.cpp\.o:' || true)
if [ -n "$direct" ]; then
    echo "allocation outside bbi_alloc:" >&2
    printf '%s\n' "$direct" >&2
    status=1
fi
exit $status
