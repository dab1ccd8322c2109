#!/usr/bin/env bash
# Runs the libFuzzer target for a given time.
#
#   fuzz/run_fuzz.sh FUZZER SECONDS SCRATCH
#
# New inputs go to SCRATCH/corpus-new and crashes to SCRATCH/artifacts, never
# into the repository; the committed seed corpus and the real collections
# beside the project (when present) are read only.  The run fails when the
# fuzzer finds a crash, a leak, a time-out or an over-sized allocation.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzzer=$1
seconds=$2
scratch=$3
mkdir -p "$scratch/corpus-new" "$scratch/artifacts"

dirs=("$scratch/corpus-new" fuzz/corpus)
[ -d fuzz/crashers ] && dirs+=(fuzz/crashers)
[ -d ../shared/realdata ] && dirs+=(../shared/realdata)

# Memory: a chunk may claim up to 4 GiB that a short file does not hold, and
# the library allocates that block before the read fails.  Freeing a block
# that size makes AddressSanitizer poison 512 MiB of shadow memory, which
# would slow every such run down a hundredfold; so allocations over 1 GiB
# fail instead (the library's out-of-memory path, which the target accepts)
# and the fuzzer's own limit on one allocation sits above 4 GiB.
# -timeout: one input taking this long counts as a hang.
set +e
ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1} \
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=4200 \
    -dict=fuzz/blorb.dict -artifact_prefix="$scratch/artifacts/" -print_final_stats=1 \
    "${dirs[@]}" >"$scratch/fuzz.log" 2>&1
status=$?
set -e
# The whole log is kept in $scratch/fuzz.log; show it without the progress
# lines and the warnings of the allocations refused above.
grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse) |AddressSanitizer failed to allocate' "$scratch/fuzz.log" || true
echo "allocations over 1 GiB refused: $(grep -c 'AddressSanitizer failed to allocate' "$scratch/fuzz.log")"
echo "corpus entries in $scratch/corpus-new: $(find "$scratch/corpus-new" -type f | wc -l)"
exit "$status"
