#!/usr/bin/env bash
# Times `blorbinfo -s` on a collection of 1 GiB of resource data next to a
# plain `cp` of the same file, on the same file system, and prints the
# medians and their ratio (goal: split/cp within 1.3).
#
#   bash bench/split_vs_cp.sh BLORBINFO MAKE_SPLIT_COLLECTION
#
# Environment: REPS (timed runs of each, default 7), COUNT (resources,
# default 16), MIB (MiB per resource, default 64), TMPDIR (where the
# temporary folder goes, default /tmp).  Caches cannot be dropped here, so a
# warm-up read puts the collection in the page cache first and every run
# reads from there; `sync` before each run keeps earlier writes out of the
# timing.  cp here is GNU cp, which copies inside the kernel
# (copy_file_range), while blorbinfo reads and writes 256 KiB blocks.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBINFO MAKE_SPLIT_COLLECTION"
  exit 2
fi
blorbinfo=$(realpath "$1")
maker=$(realpath "$2")
reps=${REPS:-7}
count=${COUNT:-16}
mib=${MIB:-64}

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-split-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$maker" "$work/big.blb" "$count" "$mib"
size=$(stat -c %s "$work/big.blb")
data=$((count * mib * 1024 * 1024))
echo "collection: $count resources of $mib MiB ($data bytes of data, file $size bytes) in $work"
sync
cat "$work/big.blb" > /dev/null   # warm-up read

split_run() {
  mkdir "$work/out"
  sync
  local t0 t1
  t0=$(now)
  if ! (cd "$work/out" && "$blorbinfo" -s ../big.blb > ../split.txt); then
    echo "blorbinfo -s failed:"
    cat "$work/split.txt"
    exit 1
  fi
  t1=$(now)
  local files bytes
  files=$(find "$work/out" -type f | wc -l)
  bytes=$(find "$work/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  if [ "$files" -ne "$count" ] || [ "$bytes" -ne "$data" ]; then
    echo "split-out wrote $files files, $bytes bytes; expected $count files, $data bytes"
    cat "$work/split.txt"
    exit 1
  fi
  if [ -n "${check_first:-}" ]; then
    # The first resource's data starts behind the index chunk and its own header.
    local first=$((12 + 8 + 4 + 12 * count + 8))
    cmp "$work/out/chu_P1" <(tail -c +$((first + 1)) "$work/big.blb" | head -c $((mib * 1024 * 1024))) \
      || { echo "chu_P1 differs from the resource in the collection"; exit 1; }
  fi
  rm -rf "$work/out"
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/split.times"
}

cp_run() {
  sync
  local t0 t1
  t0=$(now)
  cp "$work/big.blb" "$work/copy.blb"
  t1=$(now)
  [ "$(stat -c %s "$work/copy.blb")" -eq "$size" ] || { echo "cp made a file of the wrong size"; exit 1; }
  rm -f "$work/copy.blb"
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/cp.times"
}

# The same bytes through read and write of 256 KiB blocks, as blorbinfo
# copies them: shown for reference, the goal is against cp.
dd_run() {
  sync
  local t0 t1
  t0=$(now)
  dd if="$work/big.blb" of="$work/copy.blb" bs=256K status=none
  t1=$(now)
  rm -f "$work/copy.blb"
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/dd.times"
}

# One untimed round of each, which also checks the first split-out file.
check_first=1 split_run
cp_run
dd_run
rm -f "$work/split.times" "$work/cp.times" "$work/dd.times"

for ((i = 1; i <= reps; i++)); do
  # Alternate the order so that drift hits all alike.
  if ((i % 2)); then
    split_run; cp_run; dd_run
  else
    dd_run; cp_run; split_run
  fi
  echo "run $i: blorbinfo -s $(tail -n 1 "$work/split.times")s, cp $(tail -n 1 "$work/cp.times")s," \
    "dd bs=256K $(tail -n 1 "$work/dd.times")s"
done

split_med=$(median < "$work/split.times")
cp_med=$(median < "$work/cp.times")
dd_med=$(median < "$work/dd.times")
awk -v s="$split_med" -v c="$cp_med" -v d="$dd_med" -v n="$reps" 'BEGIN {
  printf "median of %d: blorbinfo -s %.3fs, cp %.3fs, dd bs=256K %.3fs (split/dd %.2f)\n", n, s, c, d, s / d
  printf "ratio split/cp: %.2f (goal: at most 1.3, %s)\n", s / c, s / c <= 1.3 ? "met" : "missed"
}'
