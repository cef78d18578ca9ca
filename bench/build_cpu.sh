#!/usr/bin/env bash
# The console installer's own CPU time (user + system of the quarn-hotspot
# process alone, its children left out) over whole builds with content: the
# master image, an app and a ZIM package from a loopback server, three boots
# of the stand-in guest, the data partition formatted, filled and shrunk on
# real loop devices. Every fixed pause is cut to nothing, so the wall time is
# the work itself. Targets: under 2 s of CPU, under 5 % of the wall time.
# Needs root (loop devices, mounts).
#
# usage: bench/build_cpu.sh [BUILD_DIR] [ROUNDS] [ZIM_MIB]
#   BUILD_DIR  holds quarn-hotspot, bench/build_cpu_bench and the stand-in (default: build)
#   ROUNDS     builds to run (default: 3)
#   ZIM_MIB    size of the ZIM package, random data (default: 256)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
rounds=${2:-3}
zim_mib=${3:-256}
bench="$build_dir/bench/build_cpu_bench"
program="$build_dir/quarn-hotspot"
standin="$build_dir/tests/standins/guest/standin-qemu"
for f in "$bench" "$program" "$standin"; do
    [ -x "$f" ] || { echo "missing $f: build it first (ninja -C $build_dir)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root: the builds use loop devices and mounts" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/build-cpu-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Building $rounds images with a $zim_mib MiB ZIM package, pauses cut to 0 ms ..."
out=$("$bench" "$program" "$standin" data tests/fixtures/content/contents.json "$work" \
    "$rounds" "$zim_mib")
echo "$out"
echo
awk 'NR > 1 {
        if ($5 > cpu) cpu = $5
        share = $5 / $2
        if (share > worst) worst = share
        wall += $2; own += $5; children += $6; n++
     }
     END {
        printf "own CPU, worst round:            %.2f s (target < 2 s)\n", cpu
        printf "own CPU / wall, worst round:     %.2f %% (target < 5 %%)\n", 100 * worst
        printf "mean wall / own CPU / children:  %.2f s / %.2f s / %.2f s\n", wall / n, own / n, children / n
     }' <<<"$out"
