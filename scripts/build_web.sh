#!/usr/bin/env bash
# Builds the site (make web): expat, libmd, libspng and zlib from their source packages, then the
# project with emcmake (blorbinfo for node and the module blorbmap.mjs), then
# build-web/site/ from web/site/ and the module.
#   scripts/build_web.sh [OUT]      (OUT: build-web)
# scripts/setup.sh web has fetched their sources into OUT/deps.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-web}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# emscripten's tools are node programs that need Debian's node modules.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

src=$(compgen -G "$out/deps/expat-*/expat/lib/xmlparse.c" | head -n 1 || true)
[ -n "$src" ] || { echo "build_web.sh: no expat source under $out/deps (scripts/setup.sh web fetches it)"; exit 1; }
lib=$(dirname "$src")

# expat: its three sources and our configuration header, as one archive.
expat=$out/expat
mkdir -p "$expat/include"
cp -p "$lib/expat.h" "$lib/expat_external.h" "$expat/include/"
if [ ! -f "$expat/libexpat.a" ] || [ "$src" -nt "$expat/libexpat.a" ] ||
   [ web/expat_config.h -nt "$expat/libexpat.a" ] || [ web/getrandom.c -nt "$expat/libexpat.a" ]; then
    for f in xmlparse xmltok xmlrole; do
        emcc -Oz -DHAVE_EXPAT_CONFIG_H -DXML_ENABLE_VISIBILITY=0 -Iweb -I"$lib" -c "$lib/$f.c" -o "$expat/$f.o"
    done
    emcc -Oz -c web/getrandom.c -o "$expat/getrandom.o"
    rm -f "$expat/libexpat.a"
    emar rcs "$expat/libexpat.a" "$expat"/xmlparse.o "$expat"/xmltok.o "$expat"/xmlrole.o "$expat"/getrandom.o
fi

# libmd: its MD5 alone, which the library uses for the IFIDs of stories
# other than Z-code and Glulx (an empty config.h: md5.c needs nothing of it).
md5src=$(compgen -G "$out/deps/libmd-*/src/md5.c" | head -n 1 || true)
[ -n "$md5src" ] || { echo "build_web.sh: no libmd source under $out/deps (scripts/setup.sh web fetches it)"; exit 1; }
mdtop=$(dirname "$(dirname "$md5src")")
md=$out/md
mkdir -p "$md/include"
cp -p "$mdtop/include/md5.h" "$md/include/"
if [ ! -f "$md/libmd.a" ] || [ "$md5src" -nt "$md/libmd.a" ]; then
    : >"$md/config.h"
    emcc -O2 -I"$md" -I"$md/include" -c "$md5src" -o "$md/md5.o"
    rm -f "$md/libmd.a"
    emar rcs "$md/libmd.a" "$md/md5.o"
fi

# libspng, which decodes the cover's pixels, with the parts of zlib it
# calls, as one archive, made small (-Oz: it runs once for a cover, and the
# reading module has a size to keep) (emscripten's own zlib is a port, which its frozen
# cache refuses); the archive is the build's zlib too (the corpus writer
# finds one when configured).
spngsrc=$(compgen -G "$out/deps/libspng-*/spng/spng.c" | head -n 1 || true)
[ -n "$spngsrc" ] || { echo "build_web.sh: no libspng source under $out/deps (scripts/setup.sh web fetches it)"; exit 1; }
zsrc=$(compgen -G "$out/deps/zlib-*/inflate.c" | head -n 1 || true)
[ -n "$zsrc" ] || { echo "build_web.sh: no zlib source under $out/deps (scripts/setup.sh web fetches it)"; exit 1; }
ztop=$(dirname "$zsrc")
spng=$out/spng
mkdir -p "$spng/include"
cp -p "$(dirname "$spngsrc")/spng.h" "$spng/include/"
if [ ! -f "$spng/libspng.a" ] || [ "$spngsrc" -nt "$spng/libspng.a" ] || [ "$zsrc" -nt "$spng/libspng.a" ] ||
   [ "$0" -nt "$spng/libspng.a" ]; then
    objs=()
    for f in adler32 crc32 deflate inffast inflate inftrees trees zutil; do
        emcc -Oz -I"$ztop" -c "$ztop/$f.c" -o "$spng/z-$f.o"
        objs+=("$spng/z-$f.o")
    done
    emcc -Oz -DSPNG_STATIC -DSPNG_DISABLE_OPT -I"$ztop" -c "$spngsrc" -o "$spng/spng.o"
    rm -f "$spng/libspng.a"
    emar rcs "$spng/libspng.a" "$spng/spng.o" "${objs[@]}"
fi

# nlohmann-json's header alone, away from the host's other headers.
mkdir -p "$out/json-include"
ln -sfn /usr/include/nlohmann "$out/json-include/nlohmann"

emcmake cmake -Wno-dev -S . -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DCMAKE_C_FLAGS_RELEASE=-O2 -DBLORBMAP_BUILD_TESTS=OFF \
    -DEXPAT_INCLUDE_DIR="$PWD/$expat/include" -DEXPAT_LIBRARY="$PWD/$expat/libexpat.a" \
    -DBLORBMAP_MD5_HEADER_DIR="$PWD/$md/include" -DBLORBMAP_MD_LIBRARY="$PWD/$md/libmd.a" \
    -DBLORBMAP_SPNG_HEADER_DIR="$PWD/$spng/include" -DBLORBMAP_SPNG_LIBRARY="$PWD/$spng/libspng.a" \
    -DZLIB_INCLUDE_DIR="$PWD/$ztop" -DZLIB_LIBRARY="$PWD/$spng/libspng.a" \
    -Dnlohmann_json_DIR="$PWD/web/cmake" -DBLORBMAP_WEB_JSON_INCLUDE="$PWD/$out/json-include" \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=node;--no-experimental-fetch" >"$out/cmake.log"
cmake --build "$out/cmake" -j "$jobs" --target blorbinfo blorbmap_web blorbmap_edit

# The site: the page's files as they are, and the module.
rm -rf "$out/site"
mkdir -p "$out/site"
cp web/site/* "$out/site/"
cp "$out/cmake/web/blorbmap.mjs" "$out/cmake/web/blorbedit.mjs" "$out/site/"
node scripts/web_inline.mjs "$out/site"
echo "build_web.sh: site in $out/site ($(du -sh "$out/site" | cut -f1)), node blorbinfo in $out/cmake/blorbinfo.js"
