#!/usr/bin/env bash
# The SD-card flasher against dd and openssl, side by side on one machine:
# writing and validating a 1 GiB image onto a loop device backed by a file,
#   reference: dd bs=4M oflag=direct conv=fsync, then
#              dd iflag=direct bs=4M | openssl dgst -sha256 of the device
#   flasher:   balena-etcher -c -y -d DEVICE IMAGE
# Reports each round's times, the speed ratio (reference time / flasher time:
# 1.0 is as fast, the target is at least 0.9), the flasher's peak memory and
# how long it takes to exit on SIGTERM in the middle of a write.
# Needs root (loop devices). Usage: bench/flasher.sh [rounds] (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-3}
FLASHER=${FLASHER:-build/tools/flasher/balena-etcher}
SIZE_MIB=1024
[ "$(id -u)" -eq 0 ] || { echo "bench/flasher.sh needs root (loop devices)" >&2; exit 1; }
[ -x "$FLASHER" ] || { echo "No flasher at $FLASHER: build first (ninja -C build)" >&2; exit 1; }

# On disk, not tmpfs: the loop device's backing file must behave like a card's storage.
WORK=$(mktemp -d /var/tmp/flasher-bench.XXXXXX)
LOOP=""
cleanup() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

head -c "${SIZE_MIB}M" /dev/urandom >"$WORK/image"
# Written once in full, so that no timed run pays for allocating the file.
dd if=/dev/zero of="$WORK/card" bs=4M count=$((SIZE_MIB / 4)) conv=fsync status=none
LOOP=$(losetup --find --show "$WORK/card")
echo "image: ${SIZE_MIB} MiB of random data; card: $LOOP backed by $WORK/card"

now() { date +%s.%N; }

reference() {
    dd if="$WORK/image" of="$LOOP" bs=4M oflag=direct conv=fsync status=none
    dd if="$LOOP" iflag=direct bs=4M status=none | openssl dgst -sha256 >/dev/null
}

flasher() {
    /usr/bin/time -f %M -o "$WORK/maxrss" "$FLASHER" -c -y -d "$LOOP" "$WORK/image" >/dev/null
}

# Both start with the image in the page cache, as an image just built is.
cat "$WORK/image" >/dev/null
ref_total=0
fl_total=0
peak=0
for round in $(seq "$ROUNDS"); do
    # Alternate who goes first so that neither always meets a warmer cache.
    for who in $([ $((round % 2)) -eq 1 ] && echo "reference flasher" || echo "flasher reference"); do
        start=$(now)
        $who
        took=$(echo "$(now) - $start" | bc)
        if [ "$who" = reference ]; then
            ref_total=$(echo "$ref_total + $took" | bc)
        else
            fl_total=$(echo "$fl_total + $took" | bc)
            rss=$(cat "$WORK/maxrss")
            [ "$rss" -gt "$peak" ] && peak=$rss
            cmp -s -n "$((SIZE_MIB << 20))" "$WORK/image" "$LOOP" ||
                { echo "flasher: the card does not hold the image" >&2; exit 1; }
        fi
        printf 'round %d  %-9s %6.2f s  %6.0f MiB/s (write + read back)\n' "$round" "$who" \
            "$took" "$(echo "2 * $SIZE_MIB / $took" | bc -l)"
    done
done
printf 'speed ratio flasher/reference: %.2f (reference %.2f s, flasher %.2f s over %d rounds)\n' \
    "$(echo "$ref_total / $fl_total" | bc -l)" "$ref_total" "$fl_total" "$ROUNDS"
printf 'flasher peak memory: %.1f MiB\n' "$(echo "$peak / 1024" | bc -l)"

# Stop a write half-way: the flasher must be gone within 2 seconds and the
# card must hold no partition table (its first MiB is written last).
"$FLASHER" -c -y -d "$LOOP" "$WORK/image" >"$WORK/out" 2>&1 &
pid=$!
until grep -q 'Flashing.* [3-9][0-9]%' "$WORK/out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the flasher ended before it could be stopped" >&2; exit 1; }
    sleep 0.05
done
start=$(now)
kill -TERM "$pid"
wait "$pid" || true
printf 'exit after SIGTERM half-way: %.2f s\n' "$(echo "$(now) - $start" | bc)"
if cmp -s -n 1048576 "$LOOP" /dev/zero; then
    echo "first MiB after the stopped write: all zero (no partition table)"
else
    echo "first MiB after the stopped write: NOT zero" >&2
    exit 1
fi
