#!/usr/bin/env bash
# get_checksum on a file held in the page cache, side by side with OpenSSL:
# `openssl speed` gives the CPU's SHA-256 limit on 8 MiB blocks (no I/O),
# `openssl dgst` the same file through OpenSSL's own reader.
#
# usage: bench/checksum.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#   BUILD_DIR  holds bench/checksum_bench (default: build)
#   SIZE_MIB   size of the test file (default: 2048)
#   RUNS       rounds; each tool keeps its best (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
size_mib=${2:-2048}
runs=${3:-5}
bench="$build_dir/bench/checksum_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first (ninja -C $build_dir checksum_bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/checksum-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"

echo "Creating a ${size_mib} MiB file in $work ..."
head -c "$((size_mib * 1048576))" /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

now() { date +%s.%N; }
max() { if [ "$(echo "$1 > $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }

bytes=$(stat -c %s "$file")
reference_sum=$(sha256sum "$file" | cut -d' ' -f1)

# The three run in turns, so a busy spell on the machine hits them alike;
# each keeps its best round.
speed_bps=0 dgst_bps=0 ours_bps=0 ours_rss_kib=0
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    # openssl speed -mr ends with "+F:N:sha256:BYTES_PER_SECOND".
    bps=$(openssl speed -mr -seconds 2 -evp sha256 -bytes 8388608 2>/dev/null \
        | awk -F: '/^\+F:/ {print $4}')
    speed_bps=$(max "$speed_bps" "$bps")

    start=$(now)
    openssl dgst -sha256 "$file" >/dev/null
    end=$(now)
    dgst_bps=$(max "$dgst_bps" "$(echo "$bytes / ($end - $start)" | bc -l)")

    ours=$("$bench" "$file" 1)
    ours_sum=$(sed -n 's/^sha256=//p' <<<"$ours")
    [ "$ours_sum" = "$reference_sum" ] || { echo "digest mismatch: $ours_sum vs $reference_sum" >&2; exit 1; }
    ours_bps=$(max "$ours_bps" "$(sed -n 's/^bytes_per_second=//p' <<<"$ours")")
    ours_rss_kib=$(max "$ours_rss_kib" "$(sed -n 's/^peak_rss_kib=//p' <<<"$ours")")
done

mb() { printf '%.0f' "$(echo "$1 / 1000000" | bc -l)"; }
echo
echo "file:                    $size_mib MiB in the page cache; best of $runs rounds"
echo "openssl speed (limit):   $(mb "$speed_bps") MB/s"
echo "openssl dgst:            $(mb "$dgst_bps") MB/s"
echo "get_checksum:            $(mb "$ours_bps") MB/s"
printf 'ours / openssl speed:    %.3f\n' "$(echo "$ours_bps / $speed_bps" | bc -l)"
printf 'ours / openssl dgst:     %.3f\n' "$(echo "$ours_bps / $dgst_bps" | bc -l)"
printf 'peak memory (RSS):       %.1f MiB\n' "$(echo "$ours_rss_kib / 1024" | bc -l)"
