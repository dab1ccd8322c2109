#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds two consumers from
# copies of their sources against that installed copy only: a C program
# through pkg-config and a C++ project through find_package (linked once with
# the shared library and once with the static archive).  Each must print the
# resource count that the collection's index chunk holds.  Leaves nothing
# behind: the temporary folder goes, and the build folder's
# install_manifest.txt is put back as it was.
#
# Arguments: build-dir config sample consumer-src libdir includedir bindir
#            mandir cmake generator c-compiler cxx-compiler datadir
# The flag arguments come from the environment: BB_CFLAGS, BB_CXXFLAGS,
# BB_LDFLAGS (the parent build's, so that an instrumented build still links).
set -euo pipefail

if [ $# -ne 13 ]; then
    echo "usage: $0 build-dir config sample consumer-src libdir includedir bindir mandir cmake generator cc cxx datadir"
    exit 2
fi
build=$1 config=$2 sample=$3 src=$4 libdir=$5 includedir=$6 bindir=$7 mandir=$8
cmake=$9 generator=${10} cc=${11} cxx=${12} datadir=${13}

fail() {
    echo "FAIL: $*"
    exit 1
}

# Shows a log file and fails.
fail_log() {
    cat "$2"
    fail "$1"
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-install.XXXXXX")
manifest=$build/install_manifest.txt
saved=
if [ -e "$manifest" ]; then
    saved=$tmp/install_manifest.saved
    cp -p "$manifest" "$saved"
fi
cleanup() {
    if [ -n "$saved" ]; then cp -p "$saved" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

prefix=$tmp/prefix
real() { (cd "$1" && pwd -P); }

# --- The expected count, read from the file's bytes: walk the chunk headers
# to the "RIdx" chunk and take the 32-bit big-endian count at its start.
be32() {
    local b
    read -r -a b <<<"$(od -An -tu1 -v -j "$1" -N4 "$sample")"
    [ ${#b[@]} -eq 4 ] || fail "cannot read 4 bytes at offset $1 of $sample"
    echo $(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
}
expected=
total=$(($(be32 4) + 8))
pos=12
while [ "$pos" -lt "$total" ]; do
    type=$(tail -c +"$((pos + 1))" "$sample" | head -c 4)
    len=$(be32 $((pos + 4)))
    if [ "$type" = RIdx ]; then
        expected=$(be32 $((pos + 8)))
        break
    fi
    pos=$((pos + 8 + len + (len & 1)))
done
[ -n "$expected" ] && [ "$expected" -gt 0 ] || fail "no resource index with entries in $sample"

# --- Install and check the layout.
env -u DESTDIR "$cmake" --install "$build" --config "$config" --prefix "$prefix" \
    >"$tmp/install.log" 2>&1 || fail_log "cmake --install failed" "$tmp/install.log"

# The release the header names; the shared library's file and the .pc file
# carry the same.
release=$(sed -n 's/^#define BB_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/$includedir/blorbmap.h")
[ -n "$release" ] || fail "the installed header names no BB_VERSION_STRING"
for f in "$includedir/blorbmap.h" "$libdir/libblorbmap.a" "$libdir/libblorbmap.so.$release" \
    "$bindir/blorbinfo" "$mandir/man1/blorbinfo.1" "$libdir/pkgconfig/blorbmap.pc" \
    "$libdir/cmake/blorbmap/blorbmapConfig.cmake" \
    "$libdir/cmake/blorbmap/blorbmapConfigVersion.cmake" \
    "$datadir/blorbmap/blorbinfo.schema.json"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$prefix/$libdir/libblorbmap.so.1")" = "libblorbmap.so.$release" ] ||
    fail "libblorbmap.so.1 does not point to libblorbmap.so.$release"
[ "$(readlink "$prefix/$libdir/libblorbmap.so")" = libblorbmap.so.1 ] ||
    fail "libblorbmap.so does not point to libblorbmap.so.1"
soname=$(LC_ALL=C readelf -d "$prefix/$libdir/libblorbmap.so.$release" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libblorbmap.so.1 ] || fail "SONAME is '$soname', not libblorbmap.so.1"

"$prefix/$bindir/blorbinfo" -u "$sample" >"$tmp/tool.log" 2>&1 ||
    fail_log "the installed blorbinfo failed on $sample" "$tmp/tool.log"

# blorbpack and its man page beside blorbinfo; the installed tool runs.
for f in "$bindir/blorbpack" "$mandir/man1/blorbpack.1"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
"$prefix/$bindir/blorbpack" --version >"$tmp/pack.log" 2>&1 ||
    fail_log "the installed blorbpack failed" "$tmp/pack.log"

libreal=$(real "$prefix/$libdir")

# Fails unless program loads libblorbmap.so.1 from the installed copy.
check_shared_from_prefix() {
    local found
    found=$(LC_ALL=C ldd "$1" | awk '$1 == "libblorbmap.so.1" { print $3 }')
    [ -n "$found" ] || fail "$1 does not load libblorbmap.so.1"
    [ "$(real "$(dirname "$found")")" = "$libreal" ] ||
        fail "$1 loads libblorbmap.so.1 from $found, not from the installed copy"
}

# Fails unless the program prints the expected count.
check_count() {
    local out
    out=$("$1" "$sample") || fail "$1 exited with status $?: $out"
    [ "$out" = "resources: $expected" ] || fail "$1 printed '$out', expected 'resources: $expected'"
    echo "$(basename "$1"): $out"
}

# --- C consumer through pkg-config, which sees only the installed .pc file.
command -v pkg-config >/dev/null 2>&1 || fail "pkg-config is not installed"
# The installed .pc file and the system's own folders, where expat.pc (a
# private requirement for static linking) lives; no other blorbmap.pc.
system_pc_path=$(pkg-config --variable pc_path pkg-config)
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig:$system_pc_path
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
pkg-config --exists blorbmap || fail "pkg-config does not find blorbmap"
version=$(pkg-config --modversion blorbmap)
[ "$version" = "$release" ] || fail "pkg-config gives version '$version', the header $release"
pc_libdir=$(pkg-config --variable=libdir blorbmap)
pc_includedir=$(pkg-config --variable=includedir blorbmap)
[ "$(real "$pc_libdir")" = "$libreal" ] || fail "pkg-config libdir $pc_libdir is not the installed one"
[ "$(real "$pc_includedir")" = "$(real "$prefix/$includedir")" ] ||
    fail "pkg-config includedir $pc_includedir is not the installed one"

mkdir "$tmp/c"
cp "$src/consumer.c" "$tmp/c/"
# shellcheck disable=SC2046,SC2086
(cd "$tmp/c" && "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror ${BB_CFLAGS:-} \
    $(pkg-config --cflags blorbmap) consumer.c -o consumer ${BB_LDFLAGS:-} \
    $(pkg-config --libs blorbmap) -Wl,-rpath,"$pc_libdir") >"$tmp/c.log" 2>&1 ||
    fail_log "the C consumer does not build through pkg-config" "$tmp/c.log"
check_shared_from_prefix "$tmp/c/consumer"
check_count "$tmp/c/consumer"

# The same consumer with the static archive, through pkg-config --static: the
# private requirements (expat, libmd) must bring every library the archive
# needs.  A folder holding only the archive comes first on the search path;
# the C++ driver links, since the archive is C++.
mkdir "$tmp/c-static" "$tmp/c-static/lib"
ln -s "$pc_libdir/libblorbmap.a" "$tmp/c-static/lib/libblorbmap.a"
# shellcheck disable=SC2046,SC2086
(cd "$tmp/c-static" && "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror ${BB_CFLAGS:-} \
    $(pkg-config --cflags blorbmap) -c "$tmp/c/consumer.c" -o consumer.o &&
    "$cxx" ${BB_CXXFLAGS:-} consumer.o -o consumer ${BB_LDFLAGS:-} -L"$tmp/c-static/lib" \
        $(pkg-config --static --libs blorbmap)) >"$tmp/c-static.log" 2>&1 ||
    fail_log "the C consumer does not link the static archive through pkg-config --static" "$tmp/c-static.log"
if LC_ALL=C readelf -d "$tmp/c-static/consumer" | grep -q 'libblorbmap'; then
    fail "the static C consumer needs libblorbmap at run time"
fi
check_count "$tmp/c-static/consumer"

# --- C++ consumer through find_package, which may search only the prefix.
cp -r "$src/cxx_consumer" "$tmp/cxx"
"$cmake" -S "$tmp/cxx" -B "$tmp/cxx-build" -G "$generator" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="${BB_CXXFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${BB_LDFLAGS:-}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$tmp/cxx.log" 2>&1 ||
    fail_log "the C++ consumer does not configure" "$tmp/cxx.log"
found_dir=$(sed -n 's/^blorbmap_DIR:PATH=//p' "$tmp/cxx-build/CMakeCache.txt")
[ "$(real "$found_dir")" = "$(real "$prefix/$libdir/cmake/blorbmap")" ] ||
    fail "find_package used $found_dir, not the installed package"
"$cmake" --build "$tmp/cxx-build" >>"$tmp/cxx.log" 2>&1 ||
    fail_log "the C++ consumer does not build through find_package" "$tmp/cxx.log"
check_shared_from_prefix "$tmp/cxx-build/consumer_shared"
check_count "$tmp/cxx-build/consumer_shared"
if LC_ALL=C readelf -d "$tmp/cxx-build/consumer_static" | grep -q 'libblorbmap'; then
    fail "consumer_static needs libblorbmap at run time"
fi
check_count "$tmp/cxx-build/consumer_static"

echo "install test passed: $expected resources through pkg-config (C) and find_package (C++)"
