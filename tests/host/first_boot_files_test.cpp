// The first boot's login: the userconf line checked against the real
// `openssl passwd -6` and libcrypt, and the two files written into a real
// image's boot partition.
#include "host/first_boot_files.hpp"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "host/boot_partition.hpp"
#include "host/mount.hpp"
#include "support/boot_images.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

// The crypt of `password` with the setting (salt) of `crypted`.
std::string crypt_with(const std::string& password, const std::string& crypted) {
    // crypt_r reads the method and salt from the start of a full hash and ignores the rest, so the
    // result equals `crypted` only for the right password. Its work area is large, hence the heap,
    // and make_unique zeroes it, as crypt_r requires before the first use. The result points into
    // that area and is copied into the returned string before it is freed.
    const auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), crypted.c_str(), data.get());
    return result == nullptr ? "" : result;
}

struct UserconfLine {
    std::string user;
    std::string salt;
    std::string crypted;  // $6$salt$hash
};

// The parts of a line, or a test failure when it has not the form.
UserconfLine split_line(const std::string& line) {
    // Groups are numbered by their opening parenthesis: 1 is the user, 2 the whole crypted text
    // and 3 the salt inside it. A SHA-512 hash has 512 bits, and at 6 bits a character that takes
    // 86 characters.
    static const std::regex form(
        R"(^([a-z][a-z0-9-]*):(\$6\$([./0-9A-Za-z]{16})\$[./0-9A-Za-z]{86})\n$)");
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
        // Records the failure without stopping the test, so callers go on with empty fields.
        ADD_FAILURE() << "not a userconf line: " << line;
        return {};
    }
    // The order is that of the struct's fields, not of the groups.
    return {match[1], match[3], match[2]};
}

TEST(UserconfLine, VerifiesWithOpensslAndCryptOfItsOwnSalt) {
    // The passwords hold what could upset a line of fields split by colons or a shell: spaces, a
    // colon, a dollar sign, a backslash and letters of more than one byte.
    for (const std::string password : {"lanternfy", "two words:and $signs\\", "ünïcödé", "x"}) {
        SCOPED_TRACE(password);
        const auto line = split_line(userconf_line("quarn", password));
        EXPECT_EQ(line.user, "quarn");
        const auto openssl = subprocess_pretty_check_call(
            {"openssl", "passwd", "-6", "-salt", line.salt, password}, nullptr);
        EXPECT_THAT(openssl.lines, ElementsAre(line.crypted));
        EXPECT_EQ(crypt_with(password, line.crypted), line.crypted);
        // Guards against a check that would accept any password.
        EXPECT_NE(crypt_with(password + "!", line.crypted), line.crypted);
    }
    // A fresh salt each time.
    std::set<std::string> salts;
    // A set drops duplicates, so four entries mean that no salt came twice.
    for (int i = 0; i < 4; ++i) {
        salts.insert(split_line(userconf_line("quarn", "lanternfy")).salt);
    }
    EXPECT_EQ(salts.size(), 4U);
}

TEST(UserconfLine, RefusesWhatTheFirstBootCannotTake) {
    // The longest name allowed, 32 characters; the refused list below adds one more to it.
    const std::string longest(32, 'a');
    for (const std::string user : {"quarn", "a", "a-1-b", longest.c_str()}) {
        EXPECT_EQ(split_line(userconf_line(user, "lanternfy")).user, user);
    }
    // A colon or a newline in the name would change how the line is split, so these are refused
    // along with names that merely break the pattern.
    const std::vector<std::string> refused = {"",       "Quarn",      "1quarn",  "-quarn",
                                              "qu_arn", "qu arn",     "quarn:x", "quarn\n",
                                              "é",      longest + "a"};
    for (const auto& user : refused) {
        try {
            userconf_line(user, "lanternfy");
            ADD_FAILURE() << "user `" << user << "` accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(),
                        HasSubstr("must match ^[a-z][a-z0-9-]*$ with at most 32 characters"));
        }
    }
    // The length is given for the last one because a plain literal would end at the zero byte and
    // become the valid password "lantern". With it, all 10 bytes arrive: 7, the zero and 2 more.
    const std::vector<std::string> passwords = {"", "lantern\nfy", "lanternfy\r",
                                                std::string("lantern\0fy", 10)};
    for (const auto& password : passwords) {
        EXPECT_THROW(userconf_line("quarn", password), std::invalid_argument)
            << ::testing::PrintToString(password);
    }
}

class FirstBootFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tools_ = host_tools();
        set_host_tools(default_host_tools());
        saved_platform_ = set_platform(Platform::on_linux);
        // Made last, once the default tools and the platform are in place.
        image_ = make_boot_image(scratch_.path());
    }
    void TearDown() override {
        set_host_tools(saved_tools_);
        set_platform(saved_platform_);
    }

    // An mtools command on the boot partition, as the guest would change it.
    void mtools(const std::string& program, const std::vector<std::string>& arguments) const {
        // The number after "@@" is the partition's offset in bytes, hence the sector times 512. In
        // the arguments, "::" stands for the root folder of that partition.
        Command command{program, "-i",
                        image_.string() + "@@" + std::to_string(kBootStartSector * 512)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        subprocess_pretty_check_call(command, nullptr);
    }

    ScratchFolder scratch_;
    HostTools saved_tools_;
    Platform saved_platform_ = Platform::on_linux;
    std::filesystem::path image_;
};

TEST_F(FirstBootFilesTest, WritesSshAndUserconfAndLogsNoSecret) {
    RecordingLogger logger;
    write_first_boot_files(image_, "quarn", "lanternfy", &logger);

    EXPECT_THAT(read_boot_file(image_, "ssh", nullptr), Optional(std::string()));
    const auto text = read_boot_file(image_, "userconf.txt", nullptr);
    ASSERT_TRUE(text.has_value());
    const auto line = split_line(*text);
    EXPECT_EQ(line.user, "quarn");
    EXPECT_EQ(crypt_with("lanternfy", line.crypted), line.crypted);
    EXPECT_THAT(first_boot_files_left(image_, nullptr), ElementsAre("ssh", "userconf.txt"));

    // What follows the last dollar sign is the hash alone. It is looked for apart from the salt,
    // so that a log line holding only one of them fails too.
    const auto hash = line.crypted.substr(line.crypted.rfind('$') + 1);
    bool named = false;
    for (const auto& entry : logger.entries()) {
        EXPECT_THAT(entry.text, AllOf(Not(HasSubstr(hash)), Not(HasSubstr(line.salt)),
                                      Not(HasSubstr("lanternfy"))))
            << entry.kind;
        // One single entry has to name both the file and the user; the two spread over different
        // entries do not count.
        named = named || (entry.text.find("userconf.txt") != std::string::npos &&
                          entry.text.find("quarn") != std::string::npos);
    }
    EXPECT_TRUE(named) << "the log does not say what was written";

    // A second run replaces the first one's files.
    write_first_boot_files(image_, "guest-2", "other", nullptr);
    // If the file is missing, the empty text makes split_line report a failure instead of an
    // exception ending the test.
    const auto again = split_line(read_boot_file(image_, "userconf.txt", nullptr).value_or(""));
    EXPECT_EQ(again.user, "guest-2");
    EXPECT_EQ(crypt_with("other", again.crypted), again.crypted);
    // Exactly one entry, so the second run replaced the file and did not add another.
    EXPECT_THAT(list_boot_files(image_, nullptr), Contains("userconf.txt").Times(1));
}

TEST_F(FirstBootFilesTest, TellsWhichFilesTheFirstBootLeft) {
    write_first_boot_files(image_, "quarn", "lanternfy", nullptr);
    // What the guest does: deletes ssh; renames a userconf.txt it could not use.
    mtools("mdel", {"::ssh"});
    // The renamed file must still be reported, under its new name, since it tells that the first
    // boot ran but did not accept the login.
    mtools("mren", {"::userconf.txt", "::failed_userconf.txt"});
    EXPECT_THAT(first_boot_files_left(image_, nullptr), ElementsAre("failed_userconf.txt"));
    mtools("mdel", {"::failed_userconf.txt"});
    EXPECT_THAT(first_boot_files_left(image_, nullptr), IsEmpty());
}

}  // namespace
}  // namespace hotspot::testing
