#!/usr/bin/env bash
# Placement onto a real exFAT partition (a loop device; exfat-fuse when the
# kernel has no exFAT driver), side by side with a plain cp of the same
# 1 GiB file onto the same partition. Needs root.
#   zip:  extract_and_move of a ZIP holding 1 GiB in 8 files (extracted here)
#   tar:  extract_and_move of a tar of the same files (/bin/tar does the writing)
#   copy: copy of a 1 GiB file (as language packs and packages are placed)
# Then the sizes of our own write calls, counted with strace on the zip and
# copy runs.
#
# usage: bench/placement.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
size_mib=${2:-1024}
runs=${3:-3}
bench="$build_dir/bench/placement_bench"
[ "$(id -u)" -eq 0 ] || { echo "placement.sh needs root (loop device and mount)" >&2; exit 1; }
[ -x "$bench" ] || { echo "missing $bench: build it first (ninja -C $build_dir placement_bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/placement-bench-XXXXXX")
mnt="$work/mnt"
device=""
cleanup() {
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    [ -n "$device" ] && losetup -d "$device"
    rm -rf "$work"
}
trap cleanup EXIT

echo "Creating ${size_mib} MiB of content in $work ..."
mkdir -p "$work/cache" "$work/src/content" "$mnt"
for i in $(seq 8); do
    head -c "$((size_mib * 1048576 / 8))" /dev/urandom >"$work/src/content/part$i.bin"
done
(cd "$work/src" && zip -q -r "$work/cache/content.zip" content && tar -cf "$work/cache/content.tar" content)
cat "$work/src/content/"* >"$work/cache/content.bin"
rm -rf "$work/src"

truncate -s "$((size_mib * 3 + 512))M" "$work/exfat.img"
device=$(losetup --find --show "$work/exfat.img")
mkfs.exfat "$device" >/dev/null
mount -t exfat "$device" "$mnt"
echo "partition: $(findmnt -n -o FSTYPE "$mnt") on $device"

now() { date +%s.%N; }
min() { if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }
settle() { rm -rf "${mnt:?}/"*; sync; cat "$work/cache/"* >/dev/null; }

cp_s=999999 zip_s=999999 tar_s=999999 copy_s=999999
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    settle
    start=$(now); cp "$work/cache/content.bin" "$mnt/"; sync; end=$(now)
    cp_s=$(min "$cp_s" "$(echo "$end - $start" | bc -l)")
    for kind in zip tar; do
        settle
        start=$(now); "$bench" extract "$work/cache/content.$kind" "$mnt" >/dev/null 2>&1; sync; end=$(now)
        eval "${kind}_s=\$(min \"\$${kind}_s\" \"\$(echo \"$end - $start\" | bc -l)\")"
    done
    settle
    start=$(now); "$bench" copy "$work/cache/content.bin" "$mnt" >/dev/null 2>&1; sync; end=$(now)
    copy_s=$(min "$copy_s" "$(echo "$end - $start" | bc -l)")
done

# Sizes of the write calls that carry data (larger than 64 KiB; log lines
# and the like are smaller).
write_sizes() { # write_sizes <trace file>: "count min max" of data writes
    grep -Eo '^[0-9]+ +write\(.*\) += [0-9]+' "$1" | awk '{print $NF}' |
        awk '$1 > 65536 {n++; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1}
             END {printf "%d writes, smallest %d, largest %d bytes\n", n, min, max}'
}
settle
strace -f -qq -e trace=write -e abbrev=all -s 0 -o "$work/zip.trace" \
    "$bench" extract "$work/cache/content.zip" "$mnt" >/dev/null 2>&1
settle
strace -f -qq -e trace=write -e abbrev=all -s 0 -o "$work/copy.trace" \
    "$bench" copy "$work/cache/content.bin" "$mnt" >/dev/null 2>&1
settle

mibs() { printf '%.0f' "$(echo "$size_mib / $1" | bc -l)"; }
ratio() { printf '%.2f' "$(echo "$2 / $1" | bc -l)"; }
echo
echo "content: $size_mib MiB of random bytes in 8 files; best of $runs rounds, each ended by sync"
echo "cp of the 1 GiB file:     $(mibs "$cp_s") MiB/s"
echo "extract_and_move (zip):   $(mibs "$zip_s") MiB/s  ratio to cp $(ratio "$zip_s" "$cp_s")"
echo "extract_and_move (tar):   $(mibs "$tar_s") MiB/s  ratio to cp $(ratio "$tar_s" "$cp_s")"
echo "copy:                     $(mibs "$copy_s") MiB/s  ratio to cp $(ratio "$copy_s" "$cp_s")"
echo "write calls, zip extraction: $(write_sizes "$work/zip.trace")"
echo "write calls, copy:           $(write_sizes "$work/copy.trace")"
