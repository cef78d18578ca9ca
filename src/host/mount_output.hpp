#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Pure readers of what the host disk tools print (standard error joined to
// standard output, one entry per line without its end).
namespace hotspot {

// The device at the end of a line, trimmed, optionally followed by a period:
//   udisksctl loop-setup:  Mapped file /tmp/b.BUILDING.img as /dev/loop7.
//   losetup --find [--show]:  /dev/loop7
std::optional<std::string> parse_loop_device(std::string_view line);

// The mount folder from the first line of `udisksctl mount`, given its status:
//   0:  Mounted /dev/loop7 at /media/user/HSPOT_DATA
//       (UDisks2 before 2.9 ends that line with a period)
//   1:  Error mounting /dev/loop7: GDBus.Error:org.freedesktop.UDisks2.Error.
//       AlreadyMounted: Device /dev/loop7 is already mounted at
//       `/run/media/user/HSPOT_DATA'.          (all on one line)
// Nothing for any other refusal or an unexpected line.
std::optional<std::string> parse_udisks_mount_point(int status, std::string_view line);

// The first loop device of a `udisksctl dump` whose Block interface has size 0
// (a free one), in dump order:
//   /org/freedesktop/UDisks2/block_devices/loop5:
//     org.freedesktop.UDisks2.Block:
//       Device:                     /dev/loop5
//       Size:                       0
//     org.freedesktop.UDisks2.Loop:
//       BackingFile:
// Partitions (loop5p1) and the Size of other interfaces do not count.
std::optional<std::string> parse_free_loop_device(const std::vector<std::string>& dump);

// The whole-disk device of `hdiutil attach -nomount`: the first word of the
// first line.
//   /dev/disk4          	FDisk_partition_scheme
//   /dev/disk4s1        	Windows_FAT_32
std::optional<std::string> parse_hdiutil_device(const std::vector<std::string>& lines);

// Drive letters of `wmic logicaldisk get caption` (the header and the last
// line dropped; wmic ends its lines "\r\r\n", hence the blank ones):
//   Caption
//   C:
//   D:
std::set<char> parse_wmic_drive_letters(const std::vector<std::string>& lines);

// Drive letters of `net use` rows that start with blanks (the status column
// is empty for remembered connections; connected drives are also disks):
//                Z:        \\nas\media               Microsoft Windows Network
std::set<char> parse_net_use_letters(const std::vector<std::string>& lines);

// The first letter from A to Z that is not used, with its colon; A, B and C
// are always taken.
std::optional<std::string> first_free_drive_letter(const std::set<char>& used);

// Whether /proc/filesystems lists exfat as a kernel file system:
//   nodev	sysfs
//   	vfat
//   	exfat
// (the fuseblk of a FUSE driver does not count).
bool filesystems_have_exfat(std::string_view proc_filesystems);

// Why an elevated command did not run, when its status and output say the
// elevation itself was refused: pkexec ends with 126 when its dialog was
// dismissed and 127 when the user is not authorised; sudo prints its own
// "sudo: ..." lines; osascript reports a cancelled prompt as error -128.
// Nothing when the command itself ran and failed.
std::optional<std::string> describe_refused_elevation(int status,
                                                      const std::vector<std::string>& lines);

}  // namespace hotspot
