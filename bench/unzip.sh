#!/usr/bin/env bash
# unzip_file on a 1 GiB member side by side with bsdtar (libarchive-tools) and
# unzip writing the same member to a file in the same folder. Prints each
# one's throughput, the ratios, our peak memory and the room our file takes.
#
# usage: bench/unzip.sh [BUILD_DIR] [SIZE_MIB] [RUNS] [KIND]
#   BUILD_DIR  holds bench/unzip_bench (default: build)
#   SIZE_MIB   size of the member (default: 1024)
#   RUNS       rounds; each tool keeps its best (default: 3)
#   KIND       mixed: half random bytes, half text (default);
#              image: a disk image, each 64 KiB holding a 4 KiB block of random
#              bytes and one of text among zeros (python3 makes it)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
size_mib=${2:-1024}
runs=${3:-3}
kind=${4:-mixed}
case "$kind" in mixed | image) ;; *) echo "unknown kind: $kind" >&2; exit 2 ;; esac
bench="$build_dir/bench/unzip_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first (ninja -C $build_dir unzip_bench)" >&2; exit 1; }
for tool in zip bsdtar unzip; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/unzip-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
member="image/data.img"
mkdir -p "$work/src/image" "$work/out"

echo "Creating a ${size_mib} MiB member in $work ..."
half=$((size_mib * 1048576 / 2))
# Text: the system's own documentation, repeated (deflate's window is 32 KiB,
# so each repetition compresses like new text).
corpus="$work/corpus.txt"
find /usr/share/common-licenses /usr/share/doc -type f -name 'copyright' -o -type f -name '*.txt' \
    2>/dev/null | xargs cat 2>/dev/null | head -c $((16 * 1048576)) >"$corpus" || true
if [ "$kind" = mixed ]; then
    {
        head -c "$half" /dev/urandom
        # The endless writer ends on SIGPIPE once head has enough.
        (while cat "$corpus"; do :; done) | head -c "$half" || true
    } >"$work/src/$member"
else
    python3 - "$corpus" "$work/src/$member" "$((size_mib * 1048576))" <<'PY'
import os, sys
text = open(sys.argv[1], 'rb').read() or b'text'
size = int(sys.argv[3])
with open(sys.argv[2], 'wb') as out:
    for at in range(0, size, 65536):
        start = (at // 16) % len(text)
        piece = text[start:start + 4096].ljust(4096, b"t")
        out.write(os.urandom(4096) + bytes(28672) + piece + bytes(28672))
PY
fi
(cd "$work/src" && zip -q "$work/archive.zip" "$member")
rm -rf "$work/src" "$corpus"
archive="$work/archive.zip"
cat "$archive" >/dev/null  # into the page cache
echo "archive: $(du -m "$archive" | cut -f1) MiB"

now() { date +%s.%N; }
min() { if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }
timed() { # timed <command...>: seconds taken, output to $work/out/member
    local start end
    start=$(now)
    "$@" >"$work/out/member"
    end=$(now)
    rm -f "$work/out/member"
    echo "$end - $start" | bc -l
}

bsdtar_s=999999 unzip_s=999999 ours_s=999999 ours_rss_kib=0 ours_allocated=0
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    bsdtar_s=$(min "$bsdtar_s" "$(timed bsdtar -xOf "$archive" "$member")")
    unzip_s=$(min "$unzip_s" "$(timed unzip -p "$archive" "$member")")
    ours=$("$bench" "$archive" "$member" "$work/out")
    rm -rf "${work:?}/out/"*
    ours_s=$(min "$ours_s" "$(sed -n 's/^seconds=//p' <<<"$ours")")
    rss=$(sed -n 's/^peak_rss_kib=//p' <<<"$ours")
    [ "$rss" -gt "$ours_rss_kib" ] && ours_rss_kib=$rss
    ours_allocated=$(sed -n 's/^allocated=//p' <<<"$ours")
done

bytes=$((size_mib * 1048576))
mibs() { printf '%.0f' "$(echo "$bytes / 1048576 / $1" | bc -l)"; }
ratio() { printf '%.2f' "$(echo "$2 / $1" | bc -l)"; }
echo
if [ "$kind" = mixed ]; then
    echo "member:        $size_mib MiB (half random, half text); best of $runs rounds"
else
    echo "member:        $size_mib MiB (disk image, 1/8 data); best of $runs rounds"
fi
echo "bsdtar -xOf:   $(mibs "$bsdtar_s") MiB/s"
echo "unzip -p:      $(mibs "$unzip_s") MiB/s"
echo "unzip_file:    $(mibs "$ours_s") MiB/s"
echo "unzip_file / bsdtar: $(ratio "$ours_s" "$bsdtar_s")"
echo "unzip_file / unzip:  $(ratio "$ours_s" "$unzip_s")"
echo "unzip_file peak memory: $((ours_rss_kib / 1024)) MiB"
echo "unzip_file file on disk: $((${ours_allocated:-0} / 1048576)) MiB of $size_mib MiB"
