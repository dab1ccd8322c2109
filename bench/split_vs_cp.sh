#!/usr/bin/env bash
# Times `blorbinfo -s` on a collection of 512 MiB of resource data (8 of
# 64 MiB) next to `cat` of the same file into a copy and a plain `cp`, on
# the same file system, and prints the medians and the ratios (goal:
# split/cat at most 1.1).  The split-out writes each file whole (a
# temporary renamed over the name) and syncs nothing, as cat does not.
# Then the case where creating and renaming files is the whole cost: 10^5
# resources of 16 bytes split out into an empty folder, next to `cp -r` of
# the same 10^5 files into an empty folder (no goal; the ratio is shown).
#
#   bash bench/split_vs_cp.sh BLORBINFO MAKE_SPLIT_COLLECTION
#
# Environment: REPS (timed runs of each, default 7), COUNT (resources,
# default 8), MIB (MiB per resource, default 64), SMALL (small resources,
# default 100000; 0 leaves that part out), TMPDIR (where the temporary
# folder goes, default /tmp).  Caches cannot be dropped here, so a warm-up
# read puts the collection in the page cache first and every run reads
# from there; `sync` before each run keeps earlier writes out of the
# timing.  cp here is GNU cp, which copies inside the kernel
# (copy_file_range), while blorbinfo reads and writes 1 MiB blocks.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBINFO MAKE_SPLIT_COLLECTION"
  exit 2
fi
blorbinfo=$(realpath "$1")
maker=$(realpath "$2")
reps=${REPS:-7}
count=${COUNT:-8}
small=${SMALL:-100000}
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

# The same bytes through cat, the goal's measure.
dd_run() {
  sync
  local t0 t1
  t0=$(now)
  cat "$work/big.blb" > "$work/copy.blb"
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
    "cat $(tail -n 1 "$work/dd.times")s"
done

split_med=$(median < "$work/split.times")
cp_med=$(median < "$work/cp.times")
dd_med=$(median < "$work/dd.times")
awk -v s="$split_med" -v c="$cp_med" -v d="$dd_med" -v n="$reps" 'BEGIN {
  printf "median of %d: blorbinfo -s %.3fs, cp %.3fs, cat %.3fs (split/cp %.2f)\n", n, s, c, d, s / c
  printf "ratio split/cat: %.2f (goal: at most 1.1, %s)\n", s / d, s / d <= 1.1 ? "met" : "missed"
}'
rm -rf "$work/out" "$work/big.blb"

[ "$small" -gt 0 ] || exit 0
# Many small resources: the collection written here, 16 bytes each.
/usr/bin/python3 - "$work/small.blb" "$small" <<'PY'
import os, struct, sys
path, n = sys.argv[1], int(sys.argv[2])
start = 12 + 8 + 4 + 12 * n
with open(path, "wb") as f:
    f.write(b"FORM" + struct.pack(">I", start + 24 * n - 8) + b"IFRS")
    f.write(b"RIdx" + struct.pack(">II", 4 + 12 * n, n))
    f.write(b"".join(b"Data" + struct.pack(">II", i + 1, start + 24 * i) for i in range(n)))
    for i in range(n):
        f.write(b"BINA" + struct.pack(">I", 16) + os.urandom(16))
PY
mkdir "$work/src"
(cd "$work/src" && "$blorbinfo" -s ../small.blb > /dev/null)
rm -f "$work/small_split.times" "$work/small_cp.times"
for ((i = 1; i <= reps; i++)); do
  rm -rf "$work/s" "$work/c"; mkdir "$work/s"; sync
  t0=$(now); (cd "$work/s" && "$blorbinfo" -s ../small.blb > /dev/null); t1=$(now)
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/small_split.times"
  sync
  t0=$(now); cp -r "$work/src" "$work/c"; t1=$(now)
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >> "$work/small_cp.times"
  echo "small run $i: blorbinfo -s $(tail -n 1 "$work/small_split.times")s, cp -r $(tail -n 1 "$work/small_cp.times")s"
done
ss=$(median < "$work/small_split.times")
sc=$(median < "$work/small_cp.times")
awk -v s="$ss" -v c="$sc" -v n="$reps" -v k="$small" 'BEGIN {
  printf "median of %d, %d resources of 16 bytes: blorbinfo -s %.3fs, cp -r %.3fs, ratio %.2f\n", n, k, s, c, s / c
}'
