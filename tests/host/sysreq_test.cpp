/*
 * Checks which requirements a host is reported to lack before an image can be mounted and
 * formatted, for the UDisks2 way and the root way. A case describes a host by how it differs from
 * a default; missing() builds it from a scratch folder and replaced probes, asks
 * missing_host_requirements() and returns the items in order. Each item pairs what is lacking with
 * how to get it, and the tests look at both halves. Nothing depends on the programs installed on
 * the machine that runs them.
 */
#include "host/sysreq.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/mount.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ScopedOverride;
using testing::ScratchFolder;

// A host whose programs live in a scratch folder where only those a case
// names exist (executable), plus one that exists without the right to run it.
struct Host {
    std::set<std::string> executables = {};
    bool kernel_has_exfat = true;
    bool is_root = true;
    // Empty when the service answers, otherwise the reason, which ends up in brackets in the
    // message.
    std::optional<std::string> udisks_unreachable = std::nullopt;
    std::string not_executable = {};
};

class SysreqTest : public ::testing::Test {
  protected:
    // The folder and both overrides are locals, so they last until the result has been computed
    // and are then undone, leaving nothing behind for the next case.
    std::vector<Missing> missing(const Host& host, LinuxMountWay way) {
        ScratchFolder folder;
        for (const auto& name : host.executables) {
            folder.write(name, "#!/bin/sh\n", true);
        }
        if (!host.not_executable.empty()) {
            // Written without the flag that makes the files above executable, so the program
            // exists but cannot be run.
            folder.write(host.not_executable, "#!/bin/sh\n");
        }
        // Starts from the current tools and redirects only the ones under test. The paths are set
        // whether or not the file exists; a path with no file behind it is what makes a program
        // missing.
        HostTools tools = host_tools();
        tools.losetup = folder / "losetup";
        tools.udisksctl = folder / "udisksctl";
        tools.mkfs_exfat = folder / "mkfs.exfat";
        const ScopedOverride tools_guard(set_host_tools, tools);
        // The lambdas refer to the caller's host, which is fine because the override ends before
        // this function returns.
        const ScopedOverride probe(set_requirement_probe,
                                   {.mount_exfat = folder / "mount.exfat",
                                    .kernel_has_exfat = [&] { return host.kernel_has_exfat; },
                                    .udisks_unreachable = [&] { return host.udisks_unreachable; },
                                    .is_root = [&] { return host.is_root; }});
        return missing_host_requirements(way);
    }

    static std::vector<std::string> whats(const std::vector<Missing>& missing) {
        std::vector<std::string> out;
        out.reserve(missing.size());
        for (const auto& item : missing) {
            out.push_back(item.what);
        }
        return out;
    }
};

TEST_F(SysreqTest, LinuxRulesReportEveryMissingProgramInOrder) {
    struct Case {
        const char* name;
        LinuxMountWay way;
        Host host;
        std::vector<std::string> whats;  // each starting the message
    };
    // The cases cover both ways because their needs differ: udisksctl and the service count only
    // for udisks, losetup and root rights only for root. An exFAT mount needs either the kernel or
    // the FUSE helper, and both ways need mkfs.exfat.
    const auto udisks = LinuxMountWay::udisks;
    const auto root = LinuxMountWay::root;
    const std::vector<Case> cases = {
        {"kernel exFAT needs no FUSE helper",
         udisks,
         {.executables = {"udisksctl", "mkfs.exfat"}},
         {}},
        {"FUSE helper stands in for the kernel",
         udisks,
         {.executables = {"udisksctl", "mkfs.exfat", "mount.exfat"}, .kernel_has_exfat = false},
         {}},
        {"nothing at all",
         udisks,
         {.kernel_has_exfat = false},
         {"udisksctl is missing", "exFAT cannot be mounted", "mkfs.exfat is missing"}},
        {"a UDisks2 service that does not answer",
         udisks,
         {.executables = {"udisksctl", "mkfs.exfat"}, .udisks_unreachable = "no bus"},
         {"The UDisks2 service does not answer on the system bus (no bus)"}},
        {"udisks2 is all the way needs, whoever runs it",
         udisks,
         {.executables = {"udisksctl", "mkfs.exfat"}, .is_root = false},
         {}},
        {"root mode asks for losetup, not udisksctl",
         root,
         {.executables = {"mkfs.exfat"}, .udisks_unreachable = "no bus"},
         {"losetup is missing"}},
        {"root mode with losetup", root, {.executables = {"losetup", "mkfs.exfat"}}, {}},
        {"root mode without root",
         root,
         {.executables = {"losetup", "mkfs.exfat"}, .is_root = false},
         {"Root mode (cli --root, or NO_UDISKS set) needs root"}},
        {"a program without the right to run it is missing",
         udisks,
         {.executables = {"udisksctl"}, .not_executable = "mkfs.exfat"},
         {"mkfs.exfat is missing"}},
    };
    const ScopedOverride platform(set_platform, Platform::on_linux);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = missing(c.host, c.way);
        // Fatal, because the loop indexes both lists. The texts found are printed so that a
        // surplus or lacking item can be named.
        ASSERT_EQ(got.size(), c.whats.size()) << ::testing::PrintToString(whats(got));
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Only the start is compared, since the message may go on after it.
            EXPECT_THAT(got[i].what, ::testing::StartsWith(c.whats[i]));
            EXPECT_FALSE(got[i].how.empty());
        }
    }
}

TEST_F(SysreqTest, EachMissingItemSaysHowToGetIt) {
    const ScopedOverride platform(set_platform, Platform::on_linux);
    // Three items, not four: with udisksctl missing as well, the silent service gets no entry of
    // its own, as installing the package is the first step for both.
    const auto got =
        missing({.kernel_has_exfat = false, .udisks_unreachable = "no bus"}, LinuxMountWay::udisks);
    std::vector<std::string> hows;
    hows.reserve(got.size());
    for (const auto& item : got) {
        hows.push_back(item.how);
    }
    EXPECT_THAT(hows, ElementsAreArray({
                          "install the udisks2 package, or build as root in root mode (cli --root)",
                          "install the exfat-fuse package",
                          "install the exfatprogs package",
                      }));
    // With udisksctl present the silent service becomes the item, and the advice changes from
    // installing to starting it. An empty list makes at() throw, which fails the test.
    EXPECT_EQ(missing({.executables = {"udisksctl", "mkfs.exfat"}, .udisks_unreachable = "no bus"},
                      LinuxMountWay::udisks)
                  .at(0)
                  .how,
              "start it (systemctl start udisks2), or build as root in root mode (cli --root)");
}

// The host lacks everything a Linux build would ask for, so an empty result shows that the
// platform is what decides.
TEST_F(SysreqTest, MacAndWindowsHostsAlwaysPass) {
    for (const char* host : {"darwin", "win32"}) {
        const ScopedOverride platform(set_platform, platform_from_name(host));
        // Whatever the Linux way: only Linux looks at it.
        for (const auto way : {LinuxMountWay::udisks, LinuxMountWay::root}) {
            EXPECT_THAT(
                missing(
                    {.kernel_has_exfat = false, .is_root = false, .udisks_unreachable = "no bus"},
                    way),
                IsEmpty())
                << host;
        }
    }
}

}  // namespace
}  // namespace hotspot
