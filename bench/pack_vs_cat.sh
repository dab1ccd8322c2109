#!/usr/bin/env bash
# Times blorbpack building a collection from 512 MiB of resource files (8
# of 64 MiB) next to `cat` of the same files into one followed by `sync` of
# it (a build syncs what it writes: the file before its rename, the folder
# after), and taking that collection apart again next to `cat` of it into
# a copy (an extract renames each file whole and syncs nothing, as cat does
# not); then the peak memory of a build and an extract of 8 MiB and of
# 512 MiB of resources, which should be the same (the bytes are streamed,
# never held).  Prints the medians and the ratios (goals: build/(cat+sync)
# and extract/cat each at most 1.1).
#
#   bash bench/pack_vs_cat.sh BLORBPACK PEAK_RSS
#
# PEAK_RSS is bench/peak_rss.cpp, which runs a command and prints its peak
# resident memory.
#
# Environment: REPS (timed runs of each, default 5), COUNT (resources,
# default 8), MIB (MiB per resource, default 64), TMPDIR (where the
# temporary folder goes, default /tmp).  The inputs are random bytes, read
# once before timing so that every run reads from the page cache; `sync`
# before each run keeps earlier writes out of it.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BLORBPACK PEAK_RSS"
  exit 2
fi
pack=$(realpath "$1")
peak=$(realpath "$2")
reps=${REPS:-5}
count=${COUNT:-8}
mib=${MIB:-64}

work=$(mktemp -d "${TMPDIR:-/tmp}/blorbmap-pack-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# COUNT data files of MIB MiB in folder $1, and the blurb naming them.
make_inputs() {
  local dir=$1 n=$2 size=$3 i
  mkdir -p "$dir"
  : >"$dir/b.blurb"
  for ((i = 1; i <= n; i++)); do
    head -c "$size" /dev/urandom >"$dir/r$i.bin"
    echo "data $i \"r$i.bin\" binary" >>"$dir/b.blurb"
  done
}

make_inputs "$work/in" "$count" $((mib * 1024 * 1024))
data=$((count * mib * 1024 * 1024))
echo "resources: $count files of $mib MiB ($data bytes) in $work"
files=()
for ((i = 1; i <= count; i++)); do files+=("$work/in/r$i.bin"); done
cat "${files[@]}" >/dev/null # warm-up read

timed() { # NAME COMMAND...: appends the seconds COMMAND took to NAME.times
  local name=$1 t0 t1
  shift
  sync
  t0=$(now)
  "$@"
  t1=$(now)
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$work/$name.times"
}

build() { rm -f "$work/out.blb"; "$pack" "$work/in/b.blurb" "$work/out.blb"; }
cat_files() { rm -f "$work/cat.out"; cat "${files[@]}" >"$work/cat.out"; }
cat_sync() { rm -f "$work/cat.out"; cat "${files[@]}" >"$work/cat.out"; sync "$work/cat.out"; }
extract() { rm -rf "$work/ex"; "$pack" --extract "$work/out.blb" "$work/ex" >/dev/null; }
cat_collection() { rm -f "$work/copy.blb"; cat "$work/out.blb" >"$work/copy.blb"; }
cat_collection_sync() { cat_collection; sync "$work/copy.blb"; }

# One untimed round, which also checks what was written.
build
extract
cmp "$work/ex/data-1.bin" "$work/in/r1.bin" || { echo "data-1.bin differs from its input"; exit 1; }
size=$(stat -c %s "$work/out.blb")
[ "$size" -eq $((12 + 8 + 4 + 12 * count + 8 * count + data)) ] ||
  { echo "the collection has $size bytes"; exit 1; }

for ((i = 1; i <= reps; i++)); do
  timed build build
  timed cat cat_files
  timed cat_sync cat_sync
  rm -f "$work/cat.out"
  timed extract extract
  timed cat_collection cat_collection
  timed cat_collection_sync cat_collection_sync
  rm -f "$work/copy.blb"
  echo "run $i: build $(tail -n 1 "$work/build.times")s, cat $(tail -n 1 "$work/cat.times")s," \
    "cat+sync $(tail -n 1 "$work/cat_sync.times")s, extract $(tail -n 1 "$work/extract.times")s," \
    "cat of the collection $(tail -n 1 "$work/cat_collection.times")s," \
    "cat+sync $(tail -n 1 "$work/cat_collection_sync.times")s"
done
b=$(median <"$work/build.times") c=$(median <"$work/cat.times") cs=$(median <"$work/cat_sync.times")
e=$(median <"$work/extract.times") cc=$(median <"$work/cat_collection.times")
ccs=$(median <"$work/cat_collection_sync.times")
awk -v b="$b" -v c="$c" -v cs="$cs" -v e="$e" -v cc="$cc" -v ccs="$ccs" -v n="$reps" 'BEGIN {
  printf "median of %d: build %.3fs, cat %.3fs, cat+sync %.3fs; extract %.3fs, cat %.3fs, cat+sync %.3fs\n", n, b, c, cs, e, cc, ccs
  printf "ratio build/(cat+sync): %.2f (goal: at most 1.1, %s); build/cat: %.2f\n", b / cs, b / cs <= 1.1 ? "met" : "missed", b / c
  printf "ratio extract/cat: %.2f (goal: at most 1.1, %s); extract/(cat+sync): %.2f\n", e / cc, e / cc <= 1.1 ? "met" : "missed", e / ccs
}'
rm -rf "$work/in" "$work/out.blb" "$work/ex"

# Peak memory (maximum resident set, KiB) of a build and an extract of
# 8 MiB and of 512 MiB of resources, eight files each.
for total in 8 512; do
  make_inputs "$work/m$total" 8 $((total * 1024 * 1024 / 8))
  build_kib=$("$peak" "$pack" "$work/m$total/b.blurb" "$work/m$total.blb")
  extract_kib=$("$peak" "$pack" --extract "$work/m$total.blb" "$work/m$total.ex")
  echo "peak memory with $total MiB of resources: build ${build_kib} KiB, extract ${extract_kib} KiB"
  rm -rf "$work/m$total" "$work/m$total.blb" "$work/m$total.ex"
done
