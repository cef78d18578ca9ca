#!/usr/bin/env bash
# extract_image on a 1 GiB disk image compressed with xz, side by side with
# `xz -dc > file` (the reference) writing the same image to a file in the
# same folder. Prints each one's throughput over the image's size, the
# ratio, our time with the SHA-256 check, our peak memory and the room each
# file takes.
#
# usage: bench/image_xz.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#   BUILD_DIR  holds bench/image_bench (default: build)
#   SIZE_MIB   size of the image (default: 1024)
#   RUNS       rounds; each keeps its best (default: 3)
# The image is the disk image of unzip.sh: each 64 KiB holds a 4 KiB block
# of random bytes and one of text among zeros (python3 makes it), compressed
# with `xz -6 -T0` as a multi-threaded release build compresses.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
size_mib=${2:-1024}
runs=${3:-3}
bench="$build_dir/bench/image_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first (ninja -C $build_dir image_bench)" >&2; exit 1; }
for tool in xz python3 sha256sum bc; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/image-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
image="$work/disk.img"

echo "Creating a ${size_mib} MiB image in $work ..."
corpus="$work/corpus.txt"
find /usr/share/common-licenses /usr/share/doc -type f -name 'copyright' -o -type f -name '*.txt' \
    2>/dev/null | xargs cat 2>/dev/null | head -c $((16 * 1048576)) >"$corpus" || true
python3 - "$corpus" "$image" "$((size_mib * 1048576))" <<'PY'
import os, sys
text = open(sys.argv[1], 'rb').read() or b'text'
size = int(sys.argv[3])
with open(sys.argv[2], 'wb') as out:
    for at in range(0, size, 65536):
        start = (at // 16) % len(text)
        piece = text[start:start + 4096].ljust(4096, b"t")
        out.write(os.urandom(4096) + bytes(28672) + piece + bytes(28672))
PY
sha=$(sha256sum "$image" | cut -d' ' -f1)
xz -6 -T0 "$image"
rm -f "$corpus"
archive="$image.xz"
cat "$archive" >/dev/null  # into the page cache
echo "archive: $(du -m "$archive" | cut -f1) MiB"

now() { date +%s.%N; }
min() { if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }

xz_s=999999 ours_s=999999 checked_s=999999 ours_rss_kib=0 ours_allocated=0 xz_allocated=0
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    start=$(now)
    xz -dc "$archive" >"$work/out/reference.img"
    end=$(now)
    xz_s=$(min "$xz_s" "$(echo "$end - $start" | bc -l)")
    xz_allocated=$(($(stat -c %b "$work/out/reference.img") * 512))
    rm -f "$work/out/reference.img"
    for digest in "" "$sha"; do
        ours=$("$bench" "$archive" "$work/out/disk.img" $digest)
        rm -f "$work/out/disk.img"
        seconds=$(sed -n 's/^seconds=//p' <<<"$ours")
        if [ -z "$digest" ]; then ours_s=$(min "$ours_s" "$seconds"); else checked_s=$(min "$checked_s" "$seconds"); fi
        rss=$(sed -n 's/^peak_rss_kib=//p' <<<"$ours")
        [ "$rss" -gt "$ours_rss_kib" ] && ours_rss_kib=$rss
        ours_allocated=$(sed -n 's/^allocated=//p' <<<"$ours")
    done
done

bytes=$((size_mib * 1048576))
mibs() { printf '%.0f' "$(echo "$bytes / 1048576 / $1" | bc -l)"; }
ratio() { printf '%.2f' "$(echo "$2 / $1" | bc -l)"; }
echo
echo "image:         $size_mib MiB (disk image, 1/8 data), xz -6 -T0; best of $runs rounds"
echo "xz -dc > file:                $(mibs "$xz_s") MiB/s"
echo "extract_image:                $(mibs "$ours_s") MiB/s"
echo "extract_image, SHA-256 check: $(mibs "$checked_s") MiB/s"
echo "extract_image / xz -dc:       $(ratio "$ours_s" "$xz_s") (above 1: faster)"
echo "with the check / xz -dc:      $(ratio "$checked_s" "$xz_s")"
echo "extract_image peak memory: $((ours_rss_kib / 1024)) MiB"
echo "file on disk: extract_image $((ours_allocated / 1048576)) MiB, xz -dc $((xz_allocated / 1048576)) MiB, of $size_mib MiB"
