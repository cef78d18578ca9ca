#!/bin/sh
# Repartitions a plain Raspbian SD card for a hotspot master image: the root
# partition (2) grows to end where partition_boundaries says, and a data
# partition (3) fills the disk after it. Run as root in the guest with the
# root partition size and the disk size in bytes:
#
#   expand-rootfs.sh ROOT_SIZE DISK_SIZE
#
# The root file system is grown at once when the kernel takes the new table
# while mounted; otherwise the next boot's playbook run (tag "master") grows it.
set -eu

# The SD card of the emulated board; another disk only for trying the script.
DISK=${HOTSPOT_SD_DEVICE:-/dev/mmcblk0}
ROOT_PART=${DISK}p2

if [ $# -ne 2 ]; then
    echo "usage: $0 ROOT_SIZE DISK_SIZE" >&2
    exit 2
fi
here=$(dirname "$0")
eval "$(sh "$here/partition_boundaries" "$1" "$2")"

disk_bytes=$(blockdev --getsize64 "$DISK")
if [ "$disk_bytes" -lt "$2" ]; then
    echo "$DISK holds $disk_bytes bytes, fewer than the $2 asked for" >&2
    exit 1
fi

root_start=$(cat "/sys/block/${DISK#/dev/}/${ROOT_PART#/dev/}/start")
if [ "$root_start" -ge "$root_end" ]; then
    echo "the root partition starts at sector $root_start, past its new end $root_end" >&2
    exit 1
fi
root_sectors=$((root_end - root_start + 1))
echo "root partition: sectors $root_start to $root_end"
echo "data partition: $data_sectors sectors from $data_start"

# Fields left empty keep their value: partition 2 keeps its start.
echo ",$root_sectors" | sfdisk --no-reread --no-tell-kernel --force -N 2 "$DISK"
echo "$data_start,$data_sectors,7" | sfdisk --no-reread --no-tell-kernel --force -N 3 "$DISK"

# The kernel may grow a partition in use and add a new one.
partx --update --nr 2 "$DISK" || true
partx --add --nr 3 "$DISK" 2>/dev/null || partx --update --nr 3 "$DISK" 2>/dev/null || true

# In the guest the root file system is mounted and grows on line; a file
# system that is not mounted must be checked first. The mount table names
# the kernel's root device /dev/root, so it is found by device number.
root_devno=$(cat "/sys/block/${DISK#/dev/}/${ROOT_PART#/dev/}/dev")
if ! awk -v devno="$root_devno" '$3 == devno { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    e2fsck -f -p "$ROOT_PART" || [ $? -le 1 ]
fi
if resize2fs "$ROOT_PART"; then
    echo "root file system grown"
else
    echo "root file system will be grown at the next boot"
fi
sync
