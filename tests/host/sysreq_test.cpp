#include "host/sysreq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAreArray;
using testing::ScopedOverride;
using testing::ScratchFolder;

// A probe that looks in a scratch folder where only the programs a case
// names exist (executable), plus one that exists without the right to run it.
RequirementProbe host_probe(const ScratchFolder& folder, const std::set<std::string>& executables,
                            bool kernel_has_exfat, const std::string& not_executable = "") {
    for (const auto& name : executables) {
        folder.write(name, "#!/bin/sh\n", true);
    }
    if (!not_executable.empty()) {
        folder.write(not_executable, "#!/bin/sh\n");
    }
    return {
        .losetup = folder / "losetup",
        .udisksctl = folder / "udisksctl",
        .mount_exfat = folder / "mount.exfat",
        .mkfs_exfat = folder / "mkfs.exfat",
        .mcopy = folder / "mcopy",
        .kernel_has_exfat = [kernel_has_exfat] { return kernel_has_exfat; },
    };
}

TEST(SysreqTest, LinuxRulesReportEveryMissingProgramInOrder) {
    struct Case {
        const char* name;
        bool root_mode;
        std::set<std::string> executables;
        bool kernel_has_exfat;
        std::string not_executable;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"kernel exFAT needs no FUSE helper",
         false,
         {"udisksctl", "mkfs.exfat", "mcopy"},
         true,
         "",
         {}},
        {"FUSE helper stands in for the kernel",
         false,
         {"udisksctl", "mkfs.exfat", "mount.exfat", "mcopy"},
         false,
         "",
         {}},
        {"nothing at all",
         false,
         {},
         false,
         "",
         {"udisks2 (udisksctl) is required.", "exfat-fuse is required.", "exfat-utils is required.",
          "mtools (mcopy) is required."}},
        {"root mode asks for losetup, not udisksctl",
         true,
         {"mkfs.exfat", "mcopy"},
         true,
         "",
         {"losetup (mount) is required when excluding udisks2."}},
        {"root mode with losetup", true, {"losetup", "mkfs.exfat", "mcopy"}, true, "", {}},
        {"root mode still writes the boot partition with mtools",
         true,
         {"losetup", "mkfs.exfat"},
         true,
         "",
         {"mtools (mcopy) is required."}},
        {"a program without the right to run it is missing",
         false,
         {"udisksctl", "mcopy"},
         true,
         "mkfs.exfat",
         {"exfat-utils is required."}},
    };
    const ScopedOverride platform(set_platform, Platform::on_linux);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder host;
        const ScopedOverride probe(
            set_requirement_probe,
            host_probe(host, c.executables, c.kernel_has_exfat, c.not_executable));
        const auto [ok, messages] = host_matches_requirements(
            "/nonexistent/build", c.root_mode ? LinuxMountWay::root : LinuxMountWay::udisks);
        EXPECT_EQ(ok, c.messages.empty());
        EXPECT_THAT(messages, ElementsAreArray(c.messages));
    }
}

TEST(SysreqTest, MacAndWindowsHostsAlwaysPass) {
    ScratchFolder empty;
    const ScopedOverride probe(set_requirement_probe, host_probe(empty, {}, false));
    for (const char* host : {"darwin", "win32"}) {
        const ScopedOverride platform(set_platform, platform_from_name(host));
        // Whatever the Linux way: only Linux looks at it.
        for (const auto way : {LinuxMountWay::udisks, LinuxMountWay::root}) {
            const auto [ok, messages] = host_matches_requirements("/nonexistent/build", way);
            EXPECT_TRUE(ok) << host;
            EXPECT_TRUE(messages.empty()) << host;
        }
    }
}

}  // namespace
}  // namespace hotspot
