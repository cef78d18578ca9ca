#include "host/sysreq.hpp"

#include <unistd.h>

#include "host/mount.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

RequirementProbe& current_probe() {
    static RequirementProbe probe{.kernel_has_exfat = system_has_exfat};
    return probe;
}

// Present and runnable by us, as the build will need to run it.
bool is_executable(const std::filesystem::path& program) {
    return ::access(program.c_str(), X_OK) == 0 && !std::filesystem::is_directory(program);
}

}  // namespace

const RequirementProbe& requirement_probe() {
    return current_probe();
}

RequirementProbe set_requirement_probe(RequirementProbe probe) {
    std::swap(current_probe(), probe);
    return probe;
}

std::pair<bool, std::vector<std::string>> host_matches_requirements(
    const std::filesystem::path& /*build_dir*/, LinuxMountWay way) {
    if (platform() != Platform::on_linux) {
        return {true, {}};
    }
    const RequirementProbe& probe = requirement_probe();
    std::vector<std::string> missing;
    // Root mode does without UDisks2 and handles loop devices itself.
    if (way == LinuxMountWay::root) {
        if (!is_executable(probe.losetup)) {
            missing.emplace_back("losetup (mount) is required when excluding udisks2.");
        }
    } else if (!is_executable(probe.udisksctl)) {
        missing.emplace_back("udisks2 (udisksctl) is required.");
    }
    if (!probe.kernel_has_exfat() && !is_executable(probe.mount_exfat)) {
        missing.emplace_back("exfat-fuse is required.");
    }
    if (!is_executable(probe.mkfs_exfat)) {
        missing.emplace_back("exfat-utils is required.");
    }
    if (!is_executable(probe.mcopy)) {
        missing.emplace_back("mtools (mcopy) is required.");
    }
    return {missing.empty(), missing};
}

}  // namespace hotspot
