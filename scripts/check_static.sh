#!/usr/bin/env bash
# Static analysis of library/ and tool/: clang-tidy (checks in .clang-tidy)
# and cppcheck (suppressions in .cppcheck-suppressions).  Any finding fails.
#   scripts/check_static.sh [BUILD-FOLDER]    (default build-static)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-static}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
sources=(library/*.cpp tool/*/*.cpp)

# clang-tidy needs the compile commands of the real build.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBLORBMAP_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
status=0
echo "== $("$tidy" --version | grep -i version | head -n 1)"
"$tidy" -p "$build" --quiet "${sources[@]}" || status=1

echo "== $(cppcheck --version)"
# Both builds of the library: as released and with the test hooks.
for defines in "" "-DBLORBMAP_TESTING"; do
    # shellcheck disable=SC2086
    cppcheck --enable=all --inconclusive --std=c++17 --language=c++ --library=posix \
        --error-exitcode=1 --inline-suppr --suppressions-list=.cppcheck-suppressions \
        --quiet -I library -I tool/common -I tool/report -I tool/blorbinfo -I tool/blorbpack -D_FILE_OFFSET_BITS=64 $defines "${sources[@]}" || status=1
done

[ "$status" -eq 0 ] && echo "static analysis: no findings"
exit "$status"
