#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/mount_way.hpp"

namespace hotspot {

// Something a build needs that this host lacks, in the user's words: what is
// missing, and how to get it.
struct Missing {
    std::string what;
    std::string how;
    bool operator==(const Missing&) const = default;
};

// What the requirement check looks at besides the programs of HostTools
// (udisksctl, losetup, mkfs.exfat). The shipped values are the host's own
// answers; tests replace them.
struct RequirementProbe {
    std::filesystem::path mount_exfat = "/sbin/mount.exfat";
    // Whether the kernel itself mounts exFAT, so that no FUSE helper is needed.
    std::function<bool()> kernel_has_exfat;
    // Nothing when the UDisks2 service answers on the system bus; otherwise why not.
    std::function<std::optional<std::string>()> udisks_unreachable;
    // Whether this process runs as root, as root mode needs.
    std::function<bool()> is_root;
};

// Present and runnable by us, as a build will need to run it.
bool is_runnable(const std::filesystem::path& program);

// The probe in use; set_requirement_probe replaces it (tests) and returns the
// previous one.
const RequirementProbe& requirement_probe();
RequirementProbe set_requirement_probe(RequirementProbe probe);

// What the data-partition code needs on this host and lacks, each with how to
// get it, in one list. Only Linux can lack anything, and what it needs
// depends on `way`: root mode needs root and losetup, the other way
// udisksctl and a UDisks2 service that answers; both need exFAT (the
// kernel's or FUSE's) and mkfs.exfat.
std::vector<Missing> missing_host_requirements(LinuxMountWay way);

}  // namespace hotspot
