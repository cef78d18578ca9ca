#!/usr/bin/env bash
# `quarn-hotspot mirror make` over several large files, side by side with
# `openssl dgst -sha256` reading the same files one after the other: the
# mirror hashes its files on every core. The files sit in the page cache, so
# both measure hashing, not the disk. Peak memory of the mirror tool comes
# from /usr/bin/time.
#
# usage: bench/mirror_make.sh [BUILD_DIR] [FILES] [SIZE_MIB] [RUNS]
#   BUILD_DIR  holds quarn-hotspot (default: build)
#   FILES      number of files (default: 4)
#   SIZE_MIB   size of each file (default: 1024)
#   RUNS       rounds; each tool keeps its best (default: 3)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
files=${2:-4}
size_mib=${3:-1024}
runs=${4:-3}
program="$build_dir/quarn-hotspot"
[ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mirror-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
sources=()
for i in $(seq "$files"); do
    # Site packages: the mirror describes them without opening them.
    f="$work/pack$i.zip"
    head -c "$((size_mib * 1048576))" /dev/urandom >"$f"
    sources+=("$f")
done
cat "${sources[@]}" >/dev/null  # into the page cache
bytes=$((files * size_mib * 1048576))

now() { date +%s.%N; }
min() { if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }

best_openssl=999999 best_mirror=999999 peak_kib=0
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    start=$(now)
    openssl dgst -sha256 "${sources[@]}" >"$work/openssl.sums"
    best_openssl=$(min "$best_openssl" "$(echo "$(now) - $start" | bc -l)")

    rm -rf "$work/mirror"
    start=$(now)
    /usr/bin/time -f "%M" -o "$work/rss" "$program" mirror make "$work/mirror" "${sources[@]}" \
        >"$work/mirror.log" 2>&1
    best_mirror=$(min "$best_mirror" "$(echo "$(now) - $start" | bc -l)")
    rss=$(cat "$work/rss")
    [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
done

# Both must agree on every sum, or the figures mean nothing.
for f in "${sources[@]}"; do
    name=$(basename "$f")
    want=$(awk -v n="$f" '$0 ~ n {print $NF}' "$work/openssl.sums")
    got=$(grep -A12 "^  ${name%.zip}:" "$work/mirror/catalog.yml" \
        | awk '/sha256sum/ {gsub(/"/, "", $2); print $2; exit}')
    [ "$want" = "$got" ] || { echo "sum mismatch for $name: $want vs $got" >&2; exit 1; }
done

mbps() { echo "scale=1; $bytes / $1 / 1000000" | bc -l; }
echo
echo "files: $files x $size_mib MiB, $(nproc) cores"
printf 'openssl dgst -sha256 (one after another): %6.2f s  %s MB/s\n' "$best_openssl" "$(mbps "$best_openssl")"
printf 'quarn-hotspot mirror make:                %6.2f s  %s MB/s\n' "$best_mirror" "$(mbps "$best_mirror")"
printf 'ratio (mirror make / openssl dgst):       %.2fx\n' "$(echo "$best_openssl / $best_mirror" | bc -l)"
printf 'mirror make peak memory:                  %s MiB\n' "$((peak_kib / 1024))"
