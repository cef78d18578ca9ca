#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace hotspot::testing {

// What a build looks for in its data folder before it starts: the guest
// kernel and device tree (placeholders), the emulator, qemu-img and aria2c
// (links to this machine's programs, or to `emulator`). Made where absent, for
// tests that run the program up to or into a build.
inline void add_build_needs(const std::filesystem::path& data,
                            const std::filesystem::path& emulator = "/usr/bin/qemu-system-arm") {
    namespace fs = std::filesystem;
    fs::create_directories(data / "vexpress-boot");
    for (const char* file : {"zImage", "vexpress-v2p-ca15_a7.dtb"}) {
        if (!fs::exists(data / "vexpress-boot" / file)) {
            std::ofstream(data / "vexpress-boot" / file) << "placeholder " << file;
        }
    }
    for (const auto& [name, target] :
         {std::pair<std::string, fs::path>{"qemu-system-arm", emulator},
          {"qemu-img", "/usr/bin/qemu-img"},
          {"aria2c", "/usr/bin/aria2c"}}) {
        if (!fs::exists(fs::symlink_status(data / name))) {
            fs::create_symlink(target, data / name);
        }
    }
}

}  // namespace hotspot::testing
