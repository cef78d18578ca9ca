#!/usr/bin/env bash
# `quarn-hotspot receipt` on a card, side by side with `openssl dgst -sha256`
# over the same files on the same partition mounted read-only.
#
# usage: sudo bench/receipt.sh [BUILD_DIR] [FILES] [FILE_MIB] [ROUNDS]
#   BUILD_DIR  holds quarn-hotspot (default: build)
#   FILES      random files on the data partition (default: 4)
#   FILE_MIB   size of each (default: 256)
#   ROUNDS     rounds, the two tools in turns (default: 3)
#
# The image (an MBR with the data partition third, exFAT) is attached as a
# loop device that plays the card. Cold rounds drop the page cache before
# each tool so both read the device; warm rounds do not. Each tool keeps its
# best round. Ours is timed end to end (mounting and unmounting included);
# openssl only over its dgst, the partition being mounted before the clock
# starts: a conservative comparison for us.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
files=${2:-4}
file_mib=${3:-256}
rounds=${4:-3}
program="$build_dir/quarn-hotspot"
[ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: loop devices, mounts, drop_caches" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/receipt-bench-XXXXXX")
image="$work/card.img"
mnt="$work/mnt"
mkdir -p "$mnt"
card="" part=""
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    [ -n "$part" ] && losetup --detach "$part" 2>/dev/null
    [ -n "$card" ] && losetup --detach "$card" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The layout builds use: a small boot and root partition, then the data one.
data_start=40960  # sectors
data_mib=$((files * file_mib + files * 2 + 64))
truncate -s "$(((data_start / 2048 + data_mib + 4) * 1048576))" "$image"
sfdisk --quiet "$image" <<EOF
label: dos
start=2048, size=8192, type=c
start=10240, size=$((data_start - 10240)), type=83
start=$data_start, size=$((data_mib * 2048)), type=7
EOF
offset=$((data_start * 512))
sizelimit=$((data_mib * 1048576))

echo "Filling a ${data_mib} MiB exFAT data partition with $files x $file_mib MiB of random bytes ..."
part=$(losetup --find --show --offset "$offset" --sizelimit "$sizelimit" "$image")
mkfs.exfat -n HSPOT_DATA "$part" >/dev/null
mount -t exfat "$part" "$mnt"
mkdir -p "$mnt/packages"
for i in $(seq "$files"); do
    openssl rand -out "$mnt/packages/file$i.bin" $((file_mib * 1048576))
done
python3 - "$mnt" <<'EOF'
import hashlib, json, os, sys
root = sys.argv[1]
files = []
for folder, _, names in os.walk(root):
    for name in names:
        path = os.path.join(folder, name)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        files.append({"path": os.path.relpath(path, root), "size": os.path.getsize(path),
                      "sha256": digest.hexdigest()})
files.sort(key=lambda f: f["path"])
receipt = {"format": 1, "program_version": "bench", "created": "2026-01-01T00:00:00Z",
           "image_name": "bench", "choices": {}, "items": [], "files": files}
with open(os.path.join(root, "hotspot-receipt.json"), "w") as f:
    json.dump(receipt, f, indent=2)
EOF
umount "$mnt"
losetup --detach "$part"
part=""
card=$(losetup --find --show "$image")
bytes=$((files * file_mib * 1048576))
echo "Card: $card"

now() { date +%s.%N; }
max() { if [ "$(echo "$1 > $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }

ours() {  # prints bytes per second
    local start end
    start=$(now)
    "$program" receipt "$card" >"$work/ours.out" 2>&1 || { cat "$work/ours.out" >&2; exit 1; }
    end=$(now)
    grep -q "All $files files match the receipt" "$work/ours.out" || { cat "$work/ours.out" >&2; exit 1; }
    echo "$bytes / ($end - $start)" | bc -l
}

theirs() {  # $1: cold or warm; prints bytes per second
    local start end
    part=$(losetup --find --show --read-only --offset "$offset" --sizelimit "$sizelimit" "$card")
    mount -t exfat -o ro "$part" "$mnt"
    [ "$1" = cold ] && drop
    start=$(now)
    openssl dgst -sha256 "$mnt"/packages/*.bin >/dev/null
    end=$(now)
    umount "$mnt"
    losetup --detach "$part"
    part=""
    echo "$bytes / ($end - $start)" | bc -l
}

declare -A best=([ours_cold]=0 [ssl_cold]=0 [ours_warm]=0 [ssl_warm]=0)
for round in $(seq "$rounds"); do
    echo "round $round of $rounds ..."
    drop; best[ours_cold]=$(max "${best[ours_cold]}" "$(ours)")
    best[ssl_cold]=$(max "${best[ssl_cold]}" "$(theirs cold)")
    # Warm: the card's pages are cached from the runs just made.
    best[ours_warm]=$(max "${best[ours_warm]}" "$(ours)")
    best[ssl_warm]=$(max "${best[ssl_warm]}" "$(theirs warm)")
done

mbs() { printf "%.0f" "$(echo "$1 / 1000000" | bc -l)"; }
printf "\n%-6s %12s %16s %8s\n" "cache" "ours MB/s" "openssl MB/s" "ratio"
for cache in cold warm; do
    printf "%-6s %12s %16s %8.2f\n" "$cache" "$(mbs "${best[ours_$cache]}")" \
        "$(mbs "${best[ssl_$cache]}")" "$(echo "${best[ours_$cache]} / ${best[ssl_$cache]}" | bc -l)"
done
echo "($files files of $file_mib MiB; ours includes mounting and unmounting; $(nproc) cores)"
