#!/bin/sh
# The library's objects (the static archive given) raise no C++ exception:
# no reference to a throwing operator new, to a throw or to any compiled
# part of the C++ standard library (its containers and strings allocate and
# throw there; the inline algorithms leave no reference); and none but the
# library's allocator (bbi_alloc and its kin) calls the C allocation
# functions.  So every allocation that can fail a call fails it as
# BB_E_NOMEM, the fault-injection tests reach it, and no exception can
# leave a C function of the library.
set -eu
archive="$1"
symbols=$(nm -A -u -C "$archive")
# Worth nothing unless the archive's own references were read.
if ! printf '%s\n' "$symbols" | grep -q 'bbi_alloc'; then
    echo "no undefined symbols read from $archive" >&2
    exit 1
fi
status=0
# (Any operator new counts, the nothrow one too: it allocates outside
# bbi_alloc, where the fault-injection tests cannot fail it.)
throwing=$(printf '%s\n' "$symbols" |
    grep -E 'operator new|__cxa_throw|__cxa_rethrow|__cxa_allocate_exception| U std::' || true)
if [ -n "$throwing" ]; then
    echo "C++ allocation or exceptions in the library:" >&2
    printf '%s\n' "$throwing" >&2
    status=1
fi
# The allocator's own object (the one defining bbi_alloc, where the compiler
# may also turn the zeroed allocation into calloc) is the only one to call
# the C allocation functions.
allocator=$(nm -A -C --defined-only "$archive" | grep -E ' T bbi_alloc\(' | head -n 1 | cut -d: -f2)
if [ -z "$allocator" ]; then
    echo "no object of $archive defines bbi_alloc" >&2
    exit 1
fi
direct=$(printf '%s\n' "$symbols" | grep -E ' U (malloc|calloc|realloc|strdup|strndup|free)$' |
    grep -vF ":$allocator:" || true)
if [ -n "$direct" ]; then
    echo "allocation outside bbi_alloc:" >&2
    printf '%s\n' "$direct" >&2
    status=1
fi
exit $status
