#!/usr/bin/env bash
# `cache show` on a cache of 50 files, 5 of which bear the names of catalog
# packages (so they are hashed), side by side with `openssl dgst -sha256` on
# those 5 files. The tool's time includes its start, the catalog fetch from a
# loopback server and the listing; the files sit in the page cache.
#
# usage: bench/cache_show.sh [BUILD_DIR] [MATCHED_FILE_MIB] [RUNS]
#   BUILD_DIR         holds quarn-hotspot (default: build)
#   MATCHED_FILE_MIB  size of each of the 5 matching files (default: 200)
#   RUNS              rounds; each side keeps its best time (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${1:-build}
size_mib=${2:-200}
runs=${3:-5}
program="$root/$build_dir/quarn-hotspot"
[ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cache-bench-XXXXXX")
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP_BENCH:-}" ] && trap - EXIT

cache="$work/build/quarn-hotspot.cache"
mkdir -p "$cache" "$work/web" "$work/data"
ln -s /usr/bin/aria2c "$work/data/aria2c"
ln -s /etc/ssl/certs/ca-certificates.crt "$work/data/ca-certificates.crt"
cp data/contents.json "$work/data/contents.json"

echo "Creating the cache in $cache ..."
matched=()
{
    echo "all:"
    for i in 1 2 3 4 5; do
        f="$cache/package_pack$i-2024-01.zim"
        head -c "$((size_mib * 1048576))" /dev/urandom >"$f"
        matched+=("$f")
        sum=$(sha256sum "$f" | cut -d' ' -f1)
        cat <<EOF
  pack$i:
    name: pack$i
    description: benchmark package
    version: '2024-01'
    language: eng
    id: pack$i
    url: http://127.0.0.1:9/pack$i.zim
    sha256sum: $sum
    type: zim
    langid: pack$i
    size: $((size_mib * 1048576))
EOF
    done
} >"$work/web/catalog.yml"
for i in $(seq 45); do head -c 65536 /dev/urandom >"$cache/other-$i.bin"; done
cat "${matched[@]}" >/dev/null  # into the page cache

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/web" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/catalog.yml" && break
    sleep 0.1
done
echo "{\"catalog_url\": \"http://127.0.0.1:$port/catalog.yml\"}" >"$work/settings.json"

now() { date +%s.%N; }
min() { if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }

ours_best=999999 dgst_best=999999
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    t0=$(now)
    QUARN_HOTSPOT_DATA_DIR="$work/data" QUARN_HOTSPOT_SETTINGS="$work/settings.json" \
        "$program" cache --build "$work/build" show >"$work/show.txt"
    t1=$(now)
    openssl dgst -sha256 "${matched[@]}" >/dev/null
    t2=$(now)
    ours_best=$(min "$ours_best" "$(echo "$t1 - $t0" | bc -l)")
    dgst_best=$(min "$dgst_best" "$(echo "$t2 - $t1" | bc -l)")
done

kept=$(grep -c -- '--- \[ZIM: pack' "$work/show.txt" || true)
[ "$kept" -eq 5 ] || { echo "cache show did not recognise the 5 packages:" >&2; cat "$work/show.txt" >&2; exit 1; }

echo
echo "cache:                   50 files, 5 matching of ${size_mib} MiB each; best of $runs rounds"
printf 'openssl dgst (5 files):  %.3f s\n' "$dgst_best"
printf 'cache show:              %.3f s\n' "$ours_best"
printf 'cache show / dgst:       %.3f\n' "$(echo "$ours_best / $dgst_best" | bc -l)"
