#!/usr/bin/env bash
# The window's figures, each on its own private X server (Xvfb, 1024x768):
#  - start to first frame: from spawning `quarn-hotspot` with no argument to
#    the main window's first frame drawn, with the catalog fetch still
#    running (the catalog address answers nothing until the window is up);
#  - update_free_space with COUNT packages, CHOSEN of them chosen;
#  - the package store built from a COUNT-package catalog, with the longest
#    main-loop stall (a 10 ms tick's largest gap) while it is built.
# There is no reference tool: the figures are set against the targets
# (under 1 s, 20 ms, 250 ms with no stall over 100 ms).
#
# usage: bench/window.sh [BUILD_DIR] [COUNT] [CHOSEN] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
count=${2:-5000}
chosen=${3:-500}
runs=${4:-10}
bench="$build_dir/bench/window_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/window-bench-XXXXXX")
trap 'kill "${server_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# A catalog address that accepts the connection and never answers keeps the
# fetch thread busy for the whole measurement.
python3 - "$work/port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    held.append(s.accept()[0])
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
printf '{"catalog_url": "http://127.0.0.1:%s/catalog.yml"}\n' "$(cat "$work/port")" >"$work/settings.json"

QUARN_HOTSPOT_SETTINGS="$work/settings.json" "$bench" start "$build_dir/quarn-hotspot" "$runs"
"$bench" update "$count" "$chosen" "$((runs * 5))"
"$bench" store "$count" "$runs"
