#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/mount_way.hpp"

namespace hotspot {

// What the requirement check looks at on a Linux host. The shipped values are
// the fixed host paths and the kernel's own answer; tests point them at files
// they control.
struct RequirementProbe {
    std::filesystem::path losetup = "/sbin/losetup";
    std::filesystem::path udisksctl = "/usr/bin/udisksctl";
    std::filesystem::path mount_exfat = "/sbin/mount.exfat";
    std::filesystem::path mkfs_exfat = "/sbin/mkfs.exfat";
    // The boot partition's files before the first boot (boot_partition.hpp).
    std::filesystem::path mcopy = "/usr/bin/mcopy";
    // Whether the kernel itself mounts exFAT, so that no FUSE helper is needed.
    std::function<bool()> kernel_has_exfat;
};

// The probe in use; set_requirement_probe replaces it (tests) and returns the
// previous one.
const RequirementProbe& requirement_probe();
RequirementProbe set_requirement_probe(RequirementProbe probe);

// Whether the host has the outside programs the data-partition and
// boot-partition code needs: (all met, one message per missing program). Only
// Linux can miss any, and what it needs depends on `way`; the build folder is
// accepted for the callers' sake and not examined.
std::pair<bool, std::vector<std::string>> host_matches_requirements(
    const std::filesystem::path& build_dir, LinuxMountWay way);

}  // namespace hotspot
