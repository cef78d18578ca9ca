#!/usr/bin/env bash
# exec_cmd relaying a guest command's output (seq) through the stand-in
# guest's SSH server into the console logger writing to a file, side by side
# with OpenSSH's client (logged in with sshpass) writing the same output to a
# file. exec_cmd runs on the connection made at the boot, so the like-for-like
# reference is OpenSSH over an open master connection; a fresh OpenSSH
# connection per run is shown as well.
#
# usage: bench/exec_cmd.sh [BUILD_DIR] [ROUNDS] [LINES]
#   BUILD_DIR  holds bench/exec_cmd_bench and the stand-in emulator (default: build)
#   ROUNDS     rounds; each client keeps its best (default: 10)
#   LINES      lines the guest command prints (default: 200000)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
rounds=${2:-10}
lines=${3:-200000}
bench="$build_dir/bench/exec_cmd_bench"
standin="$build_dir/tests/standins/guest/standin-qemu"
for f in "$bench" "$standin"; do
    [ -x "$f" ] || { echo "missing $f: build it first (ninja -C $build_dir exec_cmd_bench standin-qemu)" >&2; exit 1; }
done
for tool in ssh sshpass; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/exec-cmd-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Relaying seq $lines, best of $rounds rounds ..."
out=$("$bench" "$standin" "$work" "$rounds" "$lines")
ours=$(sed -n 's/^exec_cmd_seconds=//p' <<<"$out")
ssh_fresh=$(sed -n 's/^ssh_seconds=//p' <<<"$out")
ssh_mux=$(sed -n 's/^ssh_mux_seconds=//p' <<<"$out")

echo
printf 'exec_cmd (open connection):       %.3f s\n' "$ours"
printf 'ssh over an open master:          %.3f s\n' "$ssh_mux"
printf 'ssh with a new connection:        %.3f s\n' "$ssh_fresh"
printf 'speed vs ssh over a master:       %.2f\n' "$(echo "$ssh_mux / $ours" | bc -l)"
printf 'speed vs ssh, new connection:     %.2f\n' "$(echo "$ssh_fresh / $ours" | bc -l)"
