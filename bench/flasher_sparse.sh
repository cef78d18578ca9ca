#!/usr/bin/env bash
# The SD-card flasher on a sparse image against bmap-tools, side by side on
# one loop device: an image of SIZE_GIB GiB (default 8) holding DATA_MIB MiB
# (default 1024) of random data in 8 pieces spread through it behind an MBR,
# the rest holes,
#   reference: blkdiscard --zeroout DEVICE, then
#              bmaptool copy --bmap IMAGE.bmap IMAGE DEVICE
#              (bmaptool leaves the holes as the card had them: the zero-out
#              is what makes the card hold the image; it is timed apart too)
#   sparse:    balena-etcher -c -y -d DEVICE IMAGE
#   full:      the same on a fully allocated copy of the image
# After every run the whole card must read back as the image, or the bench
# fails. Reports each round's times, the ratios reference/sparse (target at
# least 1.0) and full/sparse (target at least 4), and the flasher's peak
# memory. Needs root (loop devices) and about 2 x SIZE_GIB GiB free in
# /var/tmp. Usage: bench/flasher_sparse.sh [rounds] (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-3}
FLASHER=${FLASHER:-build/tools/flasher/balena-etcher}
SIZE_GIB=${SIZE_GIB:-8}
DATA_MIB=${DATA_MIB:-1024}
PIECES=8
HEAD_MIB=4 # where the first partition, and the first piece, starts
[ "$(id -u)" -eq 0 ] || { echo "bench/flasher_sparse.sh needs root (loop devices)" >&2; exit 1; }
[ -x "$FLASHER" ] || { echo "No flasher at $FLASHER: build first (ninja -C build)" >&2; exit 1; }
command -v bmaptool >/dev/null || { echo "No bmaptool: install bmap-tools (scripts/setup)" >&2; exit 1; }
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "rounds must be a positive number, not '$ROUNDS'" >&2; exit 1; }

SIZE_MIB=$((SIZE_GIB * 1024))
BYTES=$((SIZE_MIB << 20))
PIECE_MIB=$((DATA_MIB / PIECES))
STRIDE_MIB=$((SIZE_MIB / PIECES))
if ((DATA_MIB % PIECES || PIECE_MIB == 0 || HEAD_MIB + PIECE_MIB > STRIDE_MIB)); then
    echo "DATA_MIB=$DATA_MIB must be a multiple of $PIECES that fits $PIECES times into SIZE_GIB=$SIZE_GIB" >&2
    exit 1
fi

# On disk, not tmpfs: the card's backing file must behave like storage and
# the image must keep its holes. Room for the card, the full copy and the
# image's data, with 1 GiB to spare.
fs=$(stat -f -c %T /var/tmp)
[ "$fs" != tmpfs ] || { echo "/var/tmp is tmpfs: the bench needs it on disk" >&2; exit 1; }
need=$((2 * BYTES + (DATA_MIB << 20) + (1 << 30)))
avail=$(df --output=avail -B1 /var/tmp | tail -1 | tr -d ' ')
if ((avail < need)); then
    printf 'Not enough room in /var/tmp: the bench needs %.1f GiB free, there are %.1f GiB\n' \
        "$(echo "$need / 2^30" | bc -l)" "$(echo "$avail / 2^30" | bc -l)" >&2
    exit 1
fi

WORK=$(mktemp -d /var/tmp/flasher-sparse-bench.XXXXXX)
LOOP=""
cleanup() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# Every run uses one build, even when build/ is rebuilt during the bench.
install -m 755 "$FLASHER" "$WORK/balena-etcher"
echo "flasher: $FLASHER, built $(date -r "$FLASHER" '+%F %T')"

# The image: an MBR with a FAT partition at 4 MiB and a Linux one after it,
# then the pieces, piece i at i * SIZE / 8 + 4 MiB.
truncate -s "$BYTES" "$WORK/image"
printf 'label: dos\nstart=%d, size=%d, type=c\nstart=%d, type=83\n' \
    $((HEAD_MIB * 2048)) $((256 * 2048)) $(((HEAD_MIB + 256) * 2048)) |
    sfdisk -q "$WORK/image" >/dev/null
piece_at() { echo $(($1 * STRIDE_MIB + HEAD_MIB)); } # in MiB
for i in $(seq 0 $((PIECES - 1))); do
    head -c "${PIECE_MIB}M" /dev/urandom |
        dd of="$WORK/image" bs=1M seek="$(piece_at "$i")" conv=notrunc iflag=fullblock status=none
done
allocated=$(($(stat -c '%b * %B' "$WORK/image")))
if ((allocated > (DATA_MIB + 16) << 20)); then
    echo "the image has $((allocated >> 20)) MiB allocated for $DATA_MIB MiB of data: /var/tmp ($fs) keeps no holes" >&2
    exit 1
fi
cp --sparse=never "$WORK/image" "$WORK/image.full"
allocated=$(($(stat -c '%b * %B' "$WORK/image.full")))
((allocated >= BYTES)) || { echo "the full copy of the image still has holes" >&2; exit 1; }

now() { date +%s.%N; }
start=$(now)
bmaptool create "$WORK/image" >"$WORK/image.bmap" 2>"$WORK/log"
bmap_create=$(echo "$(now) - $start" | bc)

# The card: written once in full with stale bytes, so that the first run
# meets a card fully allocated and holding something else everywhere.
head -c 1M /dev/zero | tr '\000' '\377' >"$WORK/stale"
head -c "$BYTES" /dev/zero | tr '\000' '\377' | dd of="$WORK/card" bs=4M iflag=fullblock conv=fsync status=none
# Direct I/O to the backing file: no host page cache stands behind a card.
LOOP=$(losetup --find --show --direct-io=on "$WORK/card")
printf 'image: %d GiB with %d MiB of random data in %d pieces, the rest holes; card: %s (direct I/O: %s) backed by %s\n' \
    "$SIZE_GIB" "$DATA_MIB" "$PIECES" "$LOOP" "$(cat "/sys/block/${LOOP#/dev/}/loop/dio")" "$WORK/card"
printf 'bmaptool create (once, not in the rounds): %.2f s\n' "$bmap_create"

# Before every later run, stale bytes over 1 MiB inside each piece and in
# the middle of each hole: a run that skips a data range or leaves a hole
# as it found it fails the check, at the cost of a few MiB.
stale_spots=(2)
for i in $(seq 0 $((PIECES - 1))); do
    at=$(piece_at "$i")
    stale_spots+=($((at + PIECE_MIB / 2)))
    gap=$((STRIDE_MIB - PIECE_MIB - (i == PIECES - 1 ? HEAD_MIB : 0)))
    ((gap == 0)) || stale_spots+=($((at + PIECE_MIB + gap / 2)))
done
(($(piece_at $((PIECES - 1))) + PIECE_MIB < SIZE_MIB)) && stale_spots+=($((SIZE_MIB - 1)))
stain() {
    for mib in "${stale_spots[@]}"; do
        dd if="$WORK/stale" of="$LOOP" bs=1M seek="$mib" count=1 oflag=direct status=none
    done
}

card_holds_image() {
    # O_DIRECT on both sides: what the device holds, and no 8 GiB of the
    # image's holes pushed into the page cache.
    cmp -s -n "$BYTES" <(dd if="$WORK/image" iflag=direct bs=16M status=none) \
        <(dd if="$LOOP" iflag=direct bs=16M status=none)
}

reference() {
    local t0 t1
    t0=$(now)
    # Its note that the card holds a partition table goes to the log.
    blkdiscard --zeroout "$LOOP" 2>"$WORK/log"
    t1=$(now)
    bmaptool copy --bmap "$WORK/image.bmap" "$WORK/image" "$LOOP" 2>>"$WORK/log"
    zero_took=$(echo "$t1 - $t0" | bc)
    copy_took=$(echo "$(now) - $t1" | bc)
}

flash() { # flash IMAGE
    /usr/bin/time -f %M -o "$WORK/maxrss" "$WORK/balena-etcher" -c -y -d "$LOOP" "$1" >"$WORK/log" 2>&1
}
sparse() { flash "$WORK/image"; }
full() { flash "$WORK/image.full"; }

# The images start in the page cache, as an image just built is
# (bmaptool create has just read the sparse one's data).
cat "$WORK/image.full" >/dev/null
contenders=(sparse full reference)
declare -A total first later peak
for who in "${contenders[@]}"; do total[$who]=0; first[$who]=0; later[$who]=0; peak[$who]=0; done
zero_total=0
copy_total=0
for round in $(seq "$ROUNDS"); do
    # Each goes first in turn; in round 1 the sparse run meets the card
    # fully stale.
    for k in 0 1 2; do
        who=${contenders[$(((round - 1 + k) % 3))]}
        ((round == 1 && k == 0)) || stain
        start=$(now)
        if ! $who; then
            echo "$who: failed in round $round:" >&2
            tail -20 "$WORK/log" >&2
            exit 1
        fi
        took=$(echo "$(now) - $start" | bc)
        card_holds_image || { echo "$who: the card does not hold the image after round $round" >&2; exit 1; }
        total[$who]=$(echo "${total[$who]} + $took" | bc)
        if ((round == 1)); then first[$who]=$took; else later[$who]=$(echo "${later[$who]} + $took" | bc); fi
        if [ "$who" = reference ]; then
            zero_total=$(echo "$zero_total + $zero_took" | bc)
            copy_total=$(echo "$copy_total + $copy_took" | bc)
            printf 'round %d  %-9s %7.2f s  (zero-out %.2f s, bmaptool copy %.2f s)\n' \
                "$round" "$who" "$took" "$zero_took" "$copy_took"
        else
            rss=$(cat "$WORK/maxrss")
            ((rss > peak[$who])) && peak[$who]=$rss
            printf 'round %d  %-9s %7.2f s  %6.0f MiB/s of card  %.1f MiB peak\n' "$round" "$who" \
                "$took" "$(echo "$SIZE_MIB / $took" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
        fi
    done
done

verdict() { # verdict RATIO TARGET
    if (($(echo "$1 >= $2" | bc))); then echo met; else echo "NOT met"; fi
}
ratio=$(echo "${total[reference]} / ${total[sparse]}" | bc -l)
printf 'ratio reference/sparse: %.2f, target at least 1.0: %s (reference %.2f s, sparse %.2f s over %d rounds)\n' \
    "$ratio" "$(verdict "$ratio" 1.0)" "${total[reference]}" "${total[sparse]}" "$ROUNDS"
printf '  bmaptool copy alone/sparse: %.2f (copy %.2f s, zero-out %.2f s; bmaptool reads nothing back)\n' \
    "$(echo "$copy_total / ${total[sparse]}" | bc -l)" "$copy_total" "$zero_total"
ratio=$(echo "${total[full]} / ${total[sparse]}" | bc -l)
printf 'ratio full/sparse: %.2f, target at least 4: %s (full %.2f s over %d rounds)\n' \
    "$ratio" "$(verdict "$ratio" 4)" "${total[full]}" "$ROUNDS"
printf 'flasher peak memory: sparse %.1f MiB, full %.1f MiB\n' \
    "$(echo "${peak[sparse]} / 1024" | bc -l)" "$(echo "${peak[full]} / 1024" | bc -l)"
if ((ROUNDS > 1)); then
    echo 'round 1 against the mean of later rounds (round 1 sparse met a fully stale card):'
    for who in "${contenders[@]}"; do
        printf '  %-9s %7.2f s  %7.2f s\n' "$who" "${first[$who]}" "$(echo "${later[$who]} / ($ROUNDS - 1)" | bc -l)"
    done
fi
