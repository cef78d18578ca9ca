/*
 * Checks the helpers that prepare a guest run: memory and processor choice, image size parsing and
 * resizing, random names, free ports and the pinned SSH host key. The pure functions are driven
 * from case tables with the host's size passed in, so their results do not depend on the machine.
 * The RawImage tests instead run the real qemu-img on a file in a scratch folder and compare its
 * answers with the file's size on disk. The HostKeyPin tests build a second pin on the same file
 * to show that the record outlives the object that made it.
 */
#include "guest/qemu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::ScratchFolder;

constexpr std::uint64_t kGiB = 1073741824;

// The rows pin down the limits. A 4 GiB host asked for 8g gives 3584M, which is 4096 less 512. On
// a 64 GiB host 31g falls back to 30720M while 31232M passes unchanged, so the cap is not a plain
// minimum with 30 GiB. The row of nines times 2^30 does not fit in 64 bits and must still end at
// the cap. The 1 GiB and 512 MiB hosts get 256m whatever was asked, with nothing logged.
TEST(GuestMemory, FollowsTheHostAndTheCaps) {
    struct Case {
        std::uint64_t host;
        std::string ram;
        std::string memory;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {kGiB, "2G", "256m", {}},
        {kGiB / 2, "64g", "256m", {}},
        {4 * kGiB, "8g", "3584M", {" using 3.5 GiB RAM"}},
        {4 * kGiB, "512m", "512M", {" using 512 MiB RAM"}},
        {4 * kGiB, "1024", "1024M", {" using 1 GiB RAM"}},
        {4 * kGiB, "2G", "2048M", {" using 2 GiB RAM"}},
        {64 * kGiB, "40g", "30720M", {" using 30 GiB RAM"}},
        {64 * kGiB, "31g", "30720M", {" using 30 GiB RAM"}},
        {64 * kGiB, "31232M", "31232M", {" using 30.5 GiB RAM"}},
        {64 * kGiB, "99999999999999g", "30720M", {" using 30 GiB RAM"}},
    };
    for (const auto& c : cases) {
        RecordingLogger logger;
        EXPECT_EQ(guest_memory(&logger, c.ram, c.host), c.memory) << c.ram << " on " << c.host;
        EXPECT_EQ(logger.texts("std"), c.logged) << c.ram << " on " << c.host;
    }
}

// The whole text has to be a whole number with at most a one-letter unit: "2G" passes in the table
// above, while "2GB" and "2 G" throw.
TEST(GuestMemory, TextsThatAreNoNumberAreRefused) {
    for (const std::string ram : {"", "2GB", "two", "1.5g", "-1", "g", "2 G"}) {
        EXPECT_THROW(guest_memory(nullptr, ram, 8 * kGiB), std::invalid_argument) << ram;
    }
    try {
        guest_memory(nullptr, "lots", 8 * kGiB);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"lots\""));
    }
}

// A number in the variable wins even above the host's count: 8 on a host of 4 stays 8. Unset or
// empty, the results fit one less than the host has, held between 1 and 4: 16 gives 4, 5 gives 4,
// 2 gives 1 and 1 gives 1.
TEST(GuestProcessors, ComeFromQemuCpuOrTheHost) {
    struct Case {
        std::optional<std::string> env;
        unsigned host = 0;
        int expected = 0;
    };
    const Case cases[] = {
        {"8", 4, 8},          {std::nullopt, 16, 4}, {std::nullopt, 1, 1},
        {std::nullopt, 2, 1}, {std::nullopt, 4, 3},  {"", 5, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guest_processors_for(c.env, c.host), c.expected)
            << c.env.value_or("(unset)") << " on " << c.host;
    }
    EXPECT_THROW(guest_processors_for("many", 4), std::invalid_argument);
}

// The exact byte count in the parentheses is what is returned, 8589934592 being 8 times 2^30, so
// the rounding of the readable size before it does not matter.
TEST(ImageSize, ReadsTheThirdLineInBothForms) {
    const std::string name = "image: hotspot.img";
    const std::string format = "file format: raw";
    const std::string disk = "disk size: 1.21 GiB";
    const std::vector<std::string> good[] = {
        {name, format, "virtual size: 8 GiB (8589934592 bytes)", disk},
        {name, format, "virtual size: 8.0G (8589934592 bytes)", disk},
    };
    for (const auto& lines : good) {
        EXPECT_EQ(parse_qemu_image_size(lines, "hotspot.img"), 8589934592U) << lines[2];
    }
    const std::vector<std::string> bad[] = {
        // The size on another line.
        {name, "virtual size: 8 GiB (8589934592 bytes)", format, disk},
        {name, format, disk, "virtual size: 8 GiB (8589934592 bytes)"},
        // Not in G or GiB.
        {name, format, "virtual size: 100 MiB (104857600 bytes)", disk},
        // Twice on the line.
        {name, format, "virtual size: 8 GiB (8589934592 bytes) virtual size: 8 GiB (1 bytes)"},
        {name, format},
        {},
    };
    for (const auto& lines : bad) {
        // ADD_FAILURE lets the loop go on, so one accepted text does not hide the others.
        try {
            parse_qemu_image_size(lines, "/b/hotspot.img");
            ADD_FAILURE() << "no error for " << ::testing::PrintToString(lines);
        } catch (const QemuException& e) {
            EXPECT_STREQ(e.what(), "cannot get image /b/hotspot.img size from qemu-img info");
        }
    }
}

class RawImage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(qemu_img_program())) << qemu_img_program() << ": run scripts/setup";
        image_ = folder_.path() / "hotspot.img";
        std::ofstream(image_).close();
        // Extending the file leaves a hole, so on file systems with sparse files the 1 GiB takes
        // hardly any disk space.
        fs::resize_file(image_, kGiB);
    }

    ScratchFolder folder_;
    fs::path image_;
    RecordingLogger logger_;
};

TEST_F(RawImage, RealQemuImgReadsGrowsAndShrinks) {
    EXPECT_EQ(get_qemu_image_size(image_, &logger_), kGiB);

    Emulator emulator("zImage", "board.dtb", image_, &logger_);
    emulator.resize_image(4 * kGiB);
    EXPECT_EQ(fs::file_size(image_), 4 * kGiB);
    EXPECT_EQ(emulator.get_image_size(), 4 * kGiB);

    // The second argument is what puts --shrink into the call checked below; 2 GiB appears there
    // as 2147483648 bytes.
    emulator.resize_image(2 * kGiB, true);
    EXPECT_EQ(fs::file_size(image_), 2 * kGiB);
    const std::string shrink_call = "Call: ['" + qemu_img_program().string() +
                                    "', 'resize', '--shrink', '-f', 'raw', '" + image_.string() +
                                    "', '2147483648']";
    EXPECT_THAT(logger_.texts("std"), ::testing::Contains(shrink_call));
}

TEST_F(RawImage, FailuresOfTheTool) {
    // Shrinking without --shrink is refused by qemu-img itself.
    Emulator emulator("zImage", "board.dtb", image_, &logger_);
    EXPECT_THROW(emulator.resize_image(kGiB / 2), CheckCallException);
    EXPECT_EQ(fs::file_size(image_), kGiB);

    EXPECT_THROW(get_qemu_image_size(folder_.path() / "missing.img", &logger_), CheckCallException);

    // At 100 MiB the tool itself succeeds but reports the size in MiB, which the parser refuses,
    // hence QemuException and not the failed-call exception above.
    fs::resize_file(image_, 100 << 20);
    EXPECT_THROW(get_qemu_image_size(image_, &logger_), QemuException);
}

TEST(RandomName, ThirtyOneHexDigits) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = generate_random_name();
        EXPECT_EQ(name.size(), 31U);
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20U);
}

TEST(FreePort, CanBeBound) {
    const int port = get_free_port();
    // Binding to port 0 would succeed with any free port, so a zero has to be ruled out before the
    // bind below proves anything.
    ASSERT_GT(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(HostKeyPin, FirstKeyIsKeptInAPrivateFile) {
    ScratchFolder folder;
    const fs::path file = folder.path() / "guest-host-key";
    {
        // This pin lives in its own block, so the later one can know the key only from the file.
        HostKeyPin pin(file);
        EXPECT_EQ(pin.known(), std::nullopt);
        pin.check("SHA256:first");
        pin.check("SHA256:first");
        // A mismatch throws and must not replace the record, as the file's first line shows below.
        EXPECT_THROW(pin.check("SHA256:other"), QemuException);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    std::string line;
    std::getline(std::ifstream(file) >> std::ws, line);
    EXPECT_EQ(line, "SHA256:first");

    // A later boot of the same build, from another emulator object.
    HostKeyPin later(file);
    try {
        later.check("SHA256:other");
        FAIL() << "another key was accepted";
    } catch (const QemuException& e) {
        EXPECT_THAT(e.what(), HasSubstr("SHA256:first"));
        EXPECT_THAT(e.what(), HasSubstr("SHA256:other"));
    }
    EXPECT_NO_THROW(later.check("SHA256:first"));
}

// With no path the first key is held in the object alone, and a different one is still refused.
TEST(HostKeyPin, WithoutAFileTheEmulatorRemembers) {
    HostKeyPin pin(std::nullopt);
    pin.check("SHA256:a");
    EXPECT_EQ(pin.known(), "SHA256:a");
    EXPECT_THROW(pin.check("SHA256:b"), QemuException);
}

}  // namespace
}  // namespace hotspot
