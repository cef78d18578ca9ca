#pragma once

#include <cstdlib>

namespace hotspot {

// How a Linux host reaches loop devices and mounts: through UDisks2, which a
// desktop user may drive without being root, or, in root mode, with losetup,
// mount and umount directly (no UDisks2 service needed). The front ends
// decide it once and pass it down; other hosts ignore it.
enum class LinuxMountWay { udisks, root };

// Root mode when NO_UDISKS holds any non-empty value: the choice of the
// entry points that have no flag for it.
inline LinuxMountWay mount_way_from_environment() {
    const char* value = std::getenv("NO_UDISKS");
    return value != nullptr && *value != '\0' ? LinuxMountWay::root : LinuxMountWay::udisks;
}

}  // namespace hotspot
