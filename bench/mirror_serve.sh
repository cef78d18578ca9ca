#!/usr/bin/env bash
# `mirror serve` against Python's http.server, side by side on loopback: one
# file of random bytes (held in the page cache) fetched by aria2c from each,
# with four connections (-x4 -s4) and with one, in alternating rounds.
# Python's server ignores ranges, so aria2c falls back to one connection
# there whatever it asks for.
#
# usage: bench/mirror_serve.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#   BUILD_DIR  holds quarn-hotspot (default: build)
#   SIZE_MIB   size of the served file (default: 1024)
#   ROUNDS     rounds; each server keeps its best per way of fetching (default: 5)
# Downloads land in /dev/shm (or $BENCH_DOWNLOADS) so that the disk's write
# speed does not cap both servers alike.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
size_mib=${2:-1024}
rounds=${3:-5}
program="$build_dir/quarn-hotspot"
python=/usr/bin/python3
[ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mirror-serve-bench-XXXXXX")
downloads=$(mktemp -d "${BENCH_DOWNLOADS:-$([ -d /dev/shm ] && echo /dev/shm || echo "$work")}/mirror-serve-dl-XXXXXX")
ours_pid="" python_pid=""
cleanup() {
    [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
    [ -n "$python_pid" ] && kill "$python_pid" 2>/dev/null && wait "$python_pid" 2>/dev/null
    rm -rf "$work" "$downloads"
}
trap cleanup EXIT

mirror="$work/mirror"
mkdir -p "$mirror/files"
echo '{}' >"$mirror/contents.json"
echo "Creating a ${size_mib} MiB file in $mirror/files ..."
head -c "$((size_mib * 1048576))" /dev/urandom >"$mirror/files/big.bin"
cat "$mirror/files/big.bin" >/dev/null  # into the page cache
bytes=$(stat -c %s "$mirror/files/big.bin")
reference_sum=$(sha256sum "$mirror/files/big.bin" | cut -d' ' -f1)

# Waits for a line matching $2 in the file $1 and prints it.
wait_for_line() {
    for _ in $(seq 100); do
        if line=$(grep -m1 -E "$2" "$1"); then
            echo "$line"
            return 0
        fi
        sleep 0.1
    done
    echo "no line matching '$2' in $1" >&2
    return 1
}

"$program" mirror serve "$mirror" --bind 127.0.0.1 --port 0 >"$work/ours.out" 2>/dev/null &
ours_pid=$!
ours_port=$(wait_for_line "$work/ours.out" '^Serving mirror' | sed -E 's/.* on port ([0-9]+)\./\1/')
"$python" -u -m http.server --bind 127.0.0.1 --directory "$mirror" 0 >"$work/python.out" 2>/dev/null &
python_pid=$!
python_port=$(wait_for_line "$work/python.out" '^Serving HTTP' | sed -E 's/.* port ([0-9]+) .*/\1/')

now() { date +%s.%N; }
max() { if [ "$(echo "$1 > $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi; }

# fetch PORT CONNECTIONS: prints the bytes per second of one download.
fetch() {
    local start end
    start=$(now)
    aria2c --no-conf --quiet --file-allocation=none --allow-overwrite=true \
        -x"$2" -s"$2" -k1M -d "$downloads" -o big.bin "http://127.0.0.1:$1/files/big.bin"
    end=$(now)
    [ "$(stat -c %s "$downloads/big.bin")" -eq "$bytes" ] || { echo "short download" >&2; exit 1; }
    if [ "$round" -eq 1 ]; then  # once per server and way: the bytes are the file's
        [ "$(sha256sum "$downloads/big.bin" | cut -d' ' -f1)" = "$reference_sum" ] \
            || { echo "digest mismatch from port $1" >&2; exit 1; }
    fi
    rm -f "$downloads/big.bin"
    echo "$bytes / ($end - $start)" | bc -l
}

declare -A best=([ours4]=0 [python4]=0 [ours1]=0 [python1]=0)
for round in $(seq "$rounds"); do
    echo "round $round of $rounds ..."
    # Who goes first alternates, so a busy spell on the machine hits both.
    if [ $((round % 2)) -eq 1 ]; then order="ours python"; else order="python ours"; fi
    for connections in 4 1; do
        for server in $order; do
            port=$ours_port
            [ "$server" = python ] && port=$python_port
            bps=$(fetch "$port" "$connections")
            best[$server$connections]=$(max "${best[$server$connections]}" "$bps")
        done
    done
done

mb() { printf '%.0f' "$(echo "$1 / 1000000" | bc -l)"; }
echo
echo "file: $size_mib MiB from the page cache over loopback, into $downloads; best of $rounds rounds"
printf '%-28s %10s %10s %8s\n' "aria2c" "ours" "python" "ratio"
for connections in 4 1; do
    printf '%-28s %7s MB/s %5s MB/s %8.2f\n' "-x$connections -s$connections" \
        "$(mb "${best[ours$connections]}")" "$(mb "${best[python$connections]}")" \
        "$(echo "${best[ours$connections]} / ${best[python$connections]}" | bc -l)"
done
