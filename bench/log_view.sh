#!/usr/bin/env bash
# The run window's log view, shown and drawn on its own X server (Xvfb,
# 1024x768), fed from a worker thread through the window's logger:
#  - RATE lines a second for SECONDS: main-loop stalls (a 10 ms tick's gaps)
#    and how far the log on screen lags behind what was sent;
#  - a BURST of lines at once: from the first call to every line in the
#    buffer and the log's end drawn;
#  - a LARGE log: resident memory before and after, then scrolling to the
#    top and back, following a new line, and copying the log.
# There is no reference tool: the figures are set against the targets
# (stalls under 100 ms at 10,000 lines a second, a 50,000-line burst on
# screen within 0.5 s, the view responsive with 500,000 lines).
#
# usage: bench/log_view.sh [BUILD_DIR] [RATE] [SECONDS] [BURST] [LARGE] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
rate=${2:-10000}
seconds=${3:-10}
burst=${4:-50000}
large=${5:-500000}
rounds=${6:-5}
bench="$build_dir/bench/log_view_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first" >&2; exit 1; }

echo "reproduce: bench/log_view.sh $build_dir $rate $seconds $burst $large $rounds"
# Each measure in a process of its own, so that memory starts afresh.
"$bench" sustained "$rate" "$seconds"
"$bench" burst "$burst" "$rounds"
"$bench" large "$large"
