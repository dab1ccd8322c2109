#!/usr/bin/env bash
# Runs the blurb reader's libFuzzer target for a given time.
#
#   fuzz/run_fuzz_blurb.sh FUZZER SECONDS SCRATCH
#
# New inputs go to SCRATCH/blurb-corpus-new and crashes to SCRATCH/blurb-artifacts;
# the committed seed corpus fuzz/blurb-corpus is read only.  The run fails
# when the fuzzer finds a crash, a leak or a time-out.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzzer=$1 seconds=$2 scratch=$3
mkdir -p "$scratch/blurb-corpus-new" "$scratch/blurb-artifacts"
set +e
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -dict=fuzz/blurb.dict -artifact_prefix="$scratch/blurb-artifacts/" -print_final_stats=1 \
    "$scratch/blurb-corpus-new" fuzz/blurb-corpus >"$scratch/fuzz-blurb.log" 2>&1
status=$?
set -e
grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse) ' "$scratch/fuzz-blurb.log" || true
exit "$status"
