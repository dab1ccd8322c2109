#!/usr/bin/env bash
# Line coverage of library/ reached by the test suite, by the fuzz corpus
# (seed corpus, kept crashers, what the fuzzer saved in build-fuzz/corpus-new
# and the real collections beside the project, where present), and by both.
# Clang source-based coverage, in build-cov.
#   scripts/coverage.sh          (make coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-cov
cc=${CLANG_CC:-clang-14}
cxx=${CLANG_CXX:-clang++-14}
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata || true)
cov=$(command -v llvm-cov-14 || command -v llvm-cov || true)
if [ -z "$profdata" ] || [ -z "$cov" ]; then
    echo "needs llvm-profdata and llvm-cov (Debian: apt-get install llvm-14)"
    exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

profiles=$(realpath "$build")/profiles
rm -rf "$profiles"
mkdir -p "$profiles/tests" "$profiles/fuzz"

# The test suite (which also runs the tool and replays the committed corpus).
LLVM_PROFILE_FILE="$profiles/tests/%m-%p.profraw" ctest --test-dir "$build" -j "$jobs" -E '^fuzz_replay$' >/dev/null ||
    { echo "the test suite failed under coverage"; exit 1; }
# The fuzz corpus, replayed through the fuzz target.
LLVM_PROFILE_FILE="$profiles/fuzz/%m-%p.profraw" "$build/fuzz/fuzz_replay" fuzz/corpus \
    --optional fuzz/crashers build-fuzz/corpus-new ../shared/realdata >/dev/null

objects=()
for f in "$build"/blorbinfo "$build"/fuzz/fuzz_replay "$build"/tests/test_* "$build"/tests/c_consumer; do
    [ -x "$f" ] && [ -f "$f" ] && objects+=(-object "$f")
done

# llvm-cov takes the first binary bare and every further one after -object.
binaries=("${objects[@]:1}")

report() {
    local slug=$1 label=$2
    shift 2
    "$profdata" merge -sparse "$@" -o "$profiles/$slug.profdata"
    local line
    line=$("$cov" report "${binaries[@]}" -instr-profile="$profiles/$slug.profdata" \
        library/*.cpp library/*.h 2>/dev/null | grep '^TOTAL')
    # TOTAL regions missed cover functions missed cover lines missed cover ...
    read -r _ _ _ _ _ _ _ lines missed cover _ <<<"$line"
    echo "library/ line coverage, $label: $cover ($((lines - missed)) of $lines lines)"
}
mapfile -t test_profiles < <(find "$profiles/tests" -name '*.profraw')
mapfile -t fuzz_profiles < <(find "$profiles/fuzz" -name '*.profraw')
report tests "test suite" "${test_profiles[@]}"
report fuzz "fuzz corpus" "${fuzz_profiles[@]}"
report all "test suite + fuzz corpus" "${test_profiles[@]}" "${fuzz_profiles[@]}"
"$cov" show "${binaries[@]}" -instr-profile="$profiles/all.profdata" library/*.cpp \
    >"$build/library-coverage.txt" 2>/dev/null || true
echo "line by line (both): $build/library-coverage.txt"
