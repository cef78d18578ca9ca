#include "host/sysreq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAreArray;
using testing::ScopedEnv;
using testing::ScratchFolder;

// Points the check at a scratch folder where only the programs a case names
// exist (executable), plus one that exists without the right to run it.
class SysreqTest : public ::testing::Test {
  protected:
    void TearDown() override {
        set_requirement_probe(saved_probe_);
        set_platform(native_platform());
    }

    static void use_host(const ScratchFolder& folder, const std::set<std::string>& executables,
                         bool kernel_has_exfat, const std::string& not_executable = "") {
        for (const auto& name : executables) {
            folder.write(name, "#!/bin/sh\n", true);
        }
        if (!not_executable.empty()) {
            folder.write(not_executable, "#!/bin/sh\n");
        }
        set_requirement_probe({
            .losetup = folder / "losetup",
            .udisksctl = folder / "udisksctl",
            .mount_exfat = folder / "mount.exfat",
            .mkfs_exfat = folder / "mkfs.exfat",
            .kernel_has_exfat = [kernel_has_exfat] { return kernel_has_exfat; },
        });
    }

    RequirementProbe saved_probe_ = requirement_probe();
};

TEST_F(SysreqTest, LinuxRulesReportEveryMissingProgramInOrder) {
    struct Case {
        const char* name;
        bool root_mode;
        std::set<std::string> executables;
        bool kernel_has_exfat;
        std::string not_executable;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"kernel exFAT needs no FUSE helper", false, {"udisksctl", "mkfs.exfat"}, true, "", {}},
        {"FUSE helper stands in for the kernel",
         false,
         {"udisksctl", "mkfs.exfat", "mount.exfat"},
         false,
         "",
         {}},
        {"nothing at all",
         false,
         {},
         false,
         "",
         {"udisks2 (udisksctl) is required.", "exfat-fuse is required.",
          "exfat-utils is required."}},
        {"root mode asks for losetup, not udisksctl",
         true,
         {"mkfs.exfat"},
         true,
         "",
         {"losetup (mount) is required when excluding udisks2."}},
        {"root mode with losetup", true, {"losetup", "mkfs.exfat"}, true, "", {}},
        {"a program without the right to run it is missing",
         false,
         {"udisksctl"},
         true,
         "mkfs.exfat",
         {"exfat-utils is required."}},
    };
    set_platform("linux");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder host;
        use_host(host, c.executables, c.kernel_has_exfat, c.not_executable);
        ScopedEnv no_udisks("NO_UDISKS",
                            c.root_mode ? std::optional<std::string>("1") : std::nullopt);
        const auto [ok, messages] = host_matches_requirements("/nonexistent/build");
        EXPECT_EQ(ok, c.messages.empty());
        EXPECT_THAT(messages, ElementsAreArray(c.messages));
    }
}

TEST_F(SysreqTest, MacAndWindowsHostsAlwaysPass) {
    ScratchFolder empty;
    use_host(empty, {}, false);
    for (const char* host : {"darwin", "win32"}) {
        set_platform(host);
        const auto [ok, messages] = host_matches_requirements("/nonexistent/build");
        EXPECT_TRUE(ok) << host;
        EXPECT_TRUE(messages.empty()) << host;
    }
}

}  // namespace
}  // namespace hotspot
