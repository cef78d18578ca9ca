/*
 * Tests the check that tells, before a build starts, everything the machine lacks and how to get
 * it. A Machine says what is present, and missing_in turns it into files in a scratch folder,
 * replaces the host's tools and probes for the length of one call, and asks missing_for_build. The
 * order of the returned items is part of what is tested, as the expected texts are compared by
 * position. The last tests fill BuildNeeds directly or look at the values that arguments and
 * settings give it.
 */
#include "pipeline/preflight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/mount.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::ScopedOverride;
using testing::ScratchFolder;

// What a case puts on the machine.
struct Machine {
    // The defaults describe a complete machine, so a case names only what is absent. Some cases
    // give seven plain false values instead, which run from kernel to losetup and leave mtools
    // true, so a field added or moved among these changes what they mean.
    bool kernel = true;
    bool dtb = true;
    bool programs = true;  // the emulator, qemu-img and aria2c in the data folder
    bool tree = true;      // the data folder is a development tree's
    bool root = true;
    bool udisksctl = true;
    bool losetup = true;
    bool mtools = true;  // mcopy, for master creation
};

// A data folder in a scratch folder, beside a development tree's scripts/ or
// not, with the host's programs there too (HostTools) and a Linux host whose
// kernel mounts exFAT and whose UDisks2 service answers.
class Preflight : public ::testing::Test {
  protected:
    std::vector<Missing> missing(const Machine& m, bool data_partition, LinuxMountWay way) {
        return missing_in(folder_, m, data_partition, way);
    }

    // Files are only ever added: a false flag leaves its file unwritten but does not delete one
    // from an earlier call. Different machines therefore need a folder each, which is why the
    // folder is a parameter.
    static std::vector<Missing> missing_in(const ScratchFolder& folder_, const Machine& m,
                                           bool data_partition, LinuxMountWay way) {
        const fs::path data = folder_.path() / "data";
        fs::create_directories(data / "vexpress-boot");
        if (m.kernel) {
            folder_.write("data/vexpress-boot/zImage", "kernel");
        }
        if (m.dtb) {
            folder_.write("data/vexpress-boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        }
        if (m.programs) {
            for (const char* program : {"qemu-system-arm", "qemu-img", "aria2c"}) {
                folder_.write(std::string("data/") + program, "#!/bin/sh\n", true);
            }
        }
        if (m.tree) {
            fs::create_directories(folder_.path() / "scripts");
            folder_.write("scripts/build-vexpress-kernel", "#!/bin/sh\n", true);
        }
        fs::create_directories(folder_.path() / "bin");
        // mkfs.exfat is there in every case, so it does not turn up among the missing items.
        for (const auto& [present, name] : {std::pair{m.udisksctl, "udisksctl"},
                                            {m.losetup, "losetup"},
                                            {true, "mkfs.exfat"},
                                            {m.mtools, "mcopy"}}) {
            if (present) {
                folder_.write(std::string("bin/") + name, "#!/bin/sh\n", true);
            }
        }
        // Starts from the tools in force and redirects three of them into the scratch folder, so
        // what is installed on the real host cannot change the result for these.
        HostTools tools = host_tools();
        tools.udisksctl = folder_ / "bin/udisksctl";
        tools.losetup = folder_ / "bin/losetup";
        tools.mkfs_exfat = folder_ / "bin/mkfs.exfat";
        // Both overrides are local and end when this function returns, so missing_for_build has to
        // be called inside it. The call in the return statement still runs under them.
        const ScopedOverride tools_guard(set_host_tools, tools);
        // An empty result from udisks_unreachable means that the service answers. The lambda for
        // is_root holds m by reference, which is fine because the override ends before the
        // caller's Machine does.
        const ScopedOverride probe(set_requirement_probe,
                                   {.kernel_has_exfat = [] { return true; },
                                    .udisks_unreachable = [] { return std::nullopt; },
                                    .is_root = [&] { return m.root; }});
        BuildNeeds needs;
        // The paths are filled in whether or not the files exist; finding out which do is the work
        // of missing_for_build.
        needs.kernel = data / "vexpress-boot/zImage";
        needs.dtb = data / "vexpress-boot/vexpress-v2p-ca15_a7.dtb";
        needs.emulator = data / "qemu-system-arm";
        needs.image_tool = data / "qemu-img";
        needs.downloader = data / "aria2c";
        needs.data_dir = data;
        needs.data_partition = data_partition;
        needs.mount_way = way;
        // Only master creation writes first-boot files.
        if (!data_partition) {
            needs.boot_files = folder_ / "bin/mcopy";
        }
        return missing_for_build(needs);
    }

    ScratchFolder folder_;
    // Fixed to Linux for the length of each test, so the mount requirements are judged by Linux
    // rules on whatever system the tests run.
    ScopedOverride<Platform> platform_{set_platform, Platform::on_linux};
};

TEST_F(Preflight, ListsEverythingABuildWouldMissInOneGo) {
    struct Case {
        const char* name;
        Machine machine;
        bool data_partition;
        LinuxMountWay way;
        // Only the beginnings are given, because the full texts also hold scratch folder paths
        // that change with each run.
        std::vector<std::string> whats;  // each starting an item's text
    };
    const auto root = LinuxMountWay::root;
    const auto udisks = LinuxMountWay::udisks;
    // A missing kernel and device tree make one item, while the single programs flag takes away
    // three programs and makes three. In root mode a missing udisksctl is not reported, so
    // "everything at once" gives six items. Without a data partition, root rights and losetup drop
    // out as well, which leaves four.
    const std::vector<Case> cases = {
        {"all there, root mode as root", {}, true, root, {}},
        {"all there, UDisks2 without root", {.root = false}, true, udisks, {}},
        {"no kernel",
         {.kernel = false, .dtb = false},
         true,
         root,
         {"The guest kernel and its device tree are missing"}},
        {"only the device tree missing",
         {.dtb = false},
         true,
         root,
         {"The guest kernel's device tree is missing"}},
        {"root mode without root",
         {.root = false},
         true,
         root,
         {"Root mode (cli --root, or NO_UDISKS set) needs root"}},
        {"UDisks2 without udisksctl", {.udisksctl = false}, true, udisks, {"udisksctl is missing"}},
        {"udisksctl is not what root mode needs", {.udisksctl = false}, true, root, {}},
        {"everything at once",
         {false, false, false, false, false, false, false},
         true,
         root,
         {"The guest kernel and its device tree are missing", "The emulator is missing",
          "qemu-img is missing", "The downloader aria2c is missing", "Root mode", "losetup"}},
        {"a master creation never reaches the data partition",
         {false, false, false, false, false, false, false},
         false,
         root,
         {"The guest kernel and its device tree are missing", "The emulator is missing",
          "qemu-img is missing", "The downloader aria2c is missing"}},
        {"a master creation without mtools",
         {.mtools = false},
         false,
         root,
         {"mcopy, which writes the image's first-boot files, is missing"}},
        {"a build does without mtools", {.mtools = false}, true, root, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, as files left by a fuller machine would hide what the next
        // one lacks.
        const ScratchFolder folder;
        const auto got = missing_in(folder, c.machine, c.data_partition, c.way);
        std::vector<std::string> whats;
        for (const auto& item : got) {
            whats.push_back(item.what);
            // Each item must also say what to do about it, whatever its kind.
            EXPECT_FALSE(item.how.empty()) << item.what;
        }
        // Stops the test when the counts differ, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(whats.size(), c.whats.size()) << ::testing::PrintToString(whats);
        for (std::size_t i = 0; i < whats.size(); ++i) {
            EXPECT_THAT(whats[i], ::testing::StartsWith(c.whats[i]));
        }
    }
}

TEST_F(Preflight, ADevelopmentTreeNamesItsScriptsAnInstalledOneItsPackages) {
    const std::string top = folder_.path().string();
    // The device tree is present here, so the first item speaks of the kernel alone; the other
    // three are the emulator, qemu-img and aria2c.
    const auto tree = missing({.kernel = false, .programs = false}, false, LinuxMountWay::root);
    ASSERT_EQ(tree.size(), 4U);
    EXPECT_EQ(tree[0].what, "The guest kernel is missing (" + top + "/data/vexpress-boot/zImage)");
    EXPECT_EQ(tree[0].how, "make it with " + top +
                               "/scripts/build-vexpress-kernel (about 25 minutes), or install a "
                               "package that carries it");
    EXPECT_EQ(tree[1].how, "run " + top +
                               "/scripts/setup, which links the data folder to this system's "
                               "programs (and installs the qemu-system-arm package)");

    // The first folder now has a scripts folder that would still mark it as a development tree, so
    // the installed case needs another one.
    const ScratchFolder other;
    const auto installed =
        missing_in(other, {.kernel = false, .dtb = false, .programs = false, .tree = false}, false,
                   LinuxMountWay::root);
    ASSERT_EQ(installed.size(), 4U);
    EXPECT_THAT(installed[0].how,
                ::testing::StartsWith("the installed package should carry them: install one "
                                      "made with the guest kernel, or set QUARN_HOTSPOT_DATA_DIR"));
    EXPECT_EQ(installed[2].how, "install the qemu-utils package");
    // Each item becomes " - what: how." on a line of its own, with a newline between items but
    // none after the last.
    EXPECT_EQ(missing_text({installed[2], installed[3]}),
              " - " + installed[2].what + ": install the qemu-utils package.\n - " +
                  installed[3].what + ": install the aria2 package.");
}

// An empty path means that the program is not called for, so it is not reported. As soon as the
// downloader gets a path where no file lies, exactly one item appears.
TEST_F(Preflight, AProgramWithoutAPathIsNotNeeded) {
    BuildNeeds needs;
    needs.kernel = folder_.write("zImage", "kernel");
    needs.dtb = folder_.write("board.dtb", "dtb");
    // Any program that exists on the host will do, since the check does not run it.
    needs.emulator = needs.image_tool = "/bin/sh";
    needs.data_dir = folder_.path() / "data";
    needs.data_partition = false;
    EXPECT_THAT(missing_for_build(needs), ::testing::IsEmpty());  // nothing to download
    needs.downloader = folder_ / "aria2c";
    ASSERT_THAT(missing_for_build(needs), ::testing::SizeIs(1));
}

TEST_F(Preflight, AFileLeftEmptyIsNoKernel) {
    // kernel is false in the call below so that missing_in does not write over this empty file.
    // The file exists but has no bytes, and must still be reported as missing.
    folder_.write("data/vexpress-boot/zImage", "");
    const auto got = missing({.kernel = false}, false, LinuxMountWay::root);
    ASSERT_THAT(got, ::testing::SizeIs(1));
    EXPECT_THAT(got[0].what, ::testing::StartsWith("The guest kernel is missing"));
}

// A build takes its boot folder and emulator from the arguments, while a master creation takes its
// places from the settings. Only the latter asks for mcopy, and only the former for a data
// partition.
TEST(BuildNeeds, ABuildLooksWhereItsArgumentsSay) {
    InstallationArgs args;
    args.boot_folder = "/boot-folder";
    args.emulator_program = "/standin-qemu";
    args.mount_way = LinuxMountWay::root;
    const BuildNeeds needs = build_needs(args);
    EXPECT_EQ(needs.kernel, "/boot-folder/zImage");
    EXPECT_EQ(needs.dtb, "/boot-folder/vexpress-v2p-ca15_a7.dtb");
    EXPECT_EQ(needs.emulator, "/standin-qemu");
    EXPECT_TRUE(needs.data_partition);
    EXPECT_EQ(needs.mount_way, LinuxMountWay::root);

    const BuildNeeds master = master_image_needs();
    EXPECT_FALSE(master.data_partition);
    EXPECT_EQ(master.kernel, settings().vexpress_boot_kernel);
    EXPECT_EQ(master.emulator.filename(), "qemu-system-arm");
    EXPECT_EQ(master.data_dir, settings().data_dir);
    EXPECT_EQ(master.boot_files, host_tools().mcopy);
    EXPECT_TRUE(needs.boot_files.empty());
}

}  // namespace
}  // namespace hotspot
