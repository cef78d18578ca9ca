/*
 * Finds out what this host lacks for working on the image's data partition and tells the user how
 * to get it. missing_host_requirements first checks the chosen mount way, through check_root_mode
 * or check_udisks, then the exFAT needs that both ways share. Each check appends to one list
 * instead of stopping at the first gap, so an empty list means that nothing was found missing. The
 * answers about the system come from a replaceable RequirementProbe, the tool paths from
 * host_tools.
 */
#include "host/sysreq.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "host/mount.hpp"
#include "host/sd_card/sd_card_info.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

// mount_exfat is not named here, so it keeps the default path from the struct.
RequirementProbe& current_probe() {
    static RequirementProbe probe{.kernel_has_exfat = system_has_exfat,
                                  .udisks_unreachable = sd_card_info::udisks_unreachable,
                                  .is_root = [] { return ::geteuid() == 0; }};
    return probe;
}

constexpr const char* kOrRootMode = "or build as root in root mode (cli --root)";

// The two checks are independent: an ordinary user on a host without losetup gets two entries.
void check_root_mode(const RequirementProbe& probe, const HostTools& tools,
                     std::vector<Missing>& missing) {
    if (!probe.is_root()) {
        missing.push_back(
            {"Root mode (cli --root, or NO_UDISKS set) needs root, and this "
             "program does not run as root",
             "run it with sudo, or leave root mode out to go through UDisks2"});
    }
    if (!is_runnable(tools.losetup)) {
        missing.push_back(
            {fmt::format("losetup is missing ({})", tools.losetup), "install the mount package"});
    }
}

void check_udisks(const RequirementProbe& probe, const HostTools& tools,
                  std::vector<Missing>& missing) {
    if (!is_runnable(tools.udisksctl)) {
        missing.push_back({fmt::format("udisksctl is missing ({}): without root mode the image's "
                                       "data partition is reached through UDisks2",
                                       tools.udisksctl),
                           fmt::format("install the udisks2 package, {}", kOrRootMode)});
        return;  // its package brings the service too
    }
    // The probe returns a reason only on failure; that text ends up in the brackets of the
    // message.
    if (const auto why = probe.udisks_unreachable()) {
        missing.push_back(
            {fmt::format("The UDisks2 service does not answer on the system bus ({})", *why),
             fmt::format("start it (systemctl start udisks2), {}", kOrRootMode)});
    }
}

}  // namespace

// For a directory X_OK means that it may be searched, so directories are ruled out separately. The
// path is used as given, with no search through PATH, and the error_code overload keeps a failed
// lookup from throwing.
bool is_runnable(const std::filesystem::path& program) {
    std::error_code ec;
    return ::access(program.c_str(), X_OK) == 0 && !std::filesystem::is_directory(program, ec);
}

const RequirementProbe& requirement_probe() {
    return current_probe();
}

RequirementProbe set_requirement_probe(RequirementProbe probe) {
    std::swap(current_probe(), probe);
    return probe;
}

std::vector<Missing> missing_host_requirements(LinuxMountWay way) {
    if (platform() != Platform::on_linux) {
        return {};
    }
    const RequirementProbe& probe = requirement_probe();
    const HostTools& tools = host_tools();
    std::vector<Missing> missing;
    if (way == LinuxMountWay::root) {
        check_root_mode(probe, tools, missing);
    } else {
        check_udisks(probe, tools, missing);
    }
    // Either one is enough: the FUSE helper is looked for only when the kernel has no driver.
    if (!probe.kernel_has_exfat() && !is_runnable(probe.mount_exfat)) {
        missing.push_back({fmt::format("exFAT cannot be mounted: the kernel has no exFAT driver "
                                       "and {} is missing",
                                       probe.mount_exfat.string()),
                           "install the exfat-fuse package"});
    }
    if (!is_runnable(tools.mkfs_exfat)) {
        missing.push_back({fmt::format("mkfs.exfat is missing ({})", tools.mkfs_exfat),
                           "install the exfatprogs package"});
    }
    return missing;
}

}  // namespace hotspot
