#include "guest/corvelle.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "content/catalog.hpp"
#include "guest/running_instance.hpp"
#include "pipeline/corvelle_build.hpp"
#include "support/recording_guest.hpp"
#include "support/recording_logger.hpp"
#include "support/sample_build_options.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingGuest;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScratchFolder;
using namespace std::chrono_literals;

// The fixtures' root comes from a macro that the build must define.
const fs::path kCatalogs = fs::path(HOTSPOT_TEST_FIXTURES) / "catalogs";
constexpr const char* kAdminPassword = "s3cr3t-Admin";
constexpr const char* kWifiPassword = "wifi-Pass-42";

CatalogDocument load_fixture(const std::string& name) {
    std::ifstream in(kCatalogs / name);
    return load_catalog(in);
}

BuildOptions sample_options() {
    return testing::sample_build_options();
}

class CorvelleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The descriptors and the cache are shared state outside the fixture, so whatever is set
        // here has to be reset in TearDown.
        set_catalog_descriptors(
            {{{"Quarn", "Quarn ZIM Content", "http://127.0.0.1:9/catalog.yml"}}});
        set_catalog_cache(Catalogs{load_fixture("valid.yml")});
    }
    void TearDown() override {
        // Both go back to nullopt so that a later test in the same process does not inherit this
        // catalog.
        set_catalog_cache(std::nullopt);
        set_catalog_descriptors(std::nullopt);
    }
};

// Characters outside ASCII must be escaped as UTF-16 units: É is U+00C9 and gives one escape,
// while the emoji U+1F600 lies above U+FFFF and gives the pair d83d, de00. Keys keep the order
// they were added in, an empty list stays on one line, and no newline follows the last brace.
TEST_F(CorvelleTest, ExtraVarsFileIsAsciiJsonIndentedByFour) {
    ExtraVars vars = ExtraVars::object();
    vars["project_name"] = "École 😀";
    vars["packages"] = std::vector<std::string>{"a"};
    vars["kalite_languages"] = std::vector<std::string>{};
    EXPECT_EQ(dump_extra_vars(vars),
              "{\n"
              "    \"project_name\": \"\\u00c9cole \\ud83d\\ude00\",\n"
              "    \"packages\": [\n"
              "        \"a\"\n"
              "    ],\n"
              "    \"kalite_languages\": []\n"
              "}");
}

// The exact text matters because the shell parses it. The listing command joins the task lines
// with "^" through paste, so the echoed result is a single line after its marker. Only the
// playbook command uses sudo and -vvv. Several tags are joined by a comma without a space, which
// keeps them one shell word.
TEST_F(CorvelleTest, CommandTextsForOneAndTwoTags) {
    EXPECT_EQ(list_tasks_command({"resize"}),
              R"(sh -c 'cd /var/lib/ansible/local && tasks=$(/usr/bin/ansible-playbook )"
              R"(--list-tasks --inventory hosts --tags resize )"
              R"(--extra-vars="@/var/lib/ansible/local/extra_vars.json" main.yml )"
              R"(| paste -sd "^" -) && echo "### TASKS ### $tasks"')");
    EXPECT_EQ(run_playbook_command({"resize"}),
              R"(sudo sh -c 'cd /var/lib/ansible/local && /usr/bin/ansible-playbook -vvv )"
              R"(--inventory hosts --tags resize )"
              R"(--extra-vars="@/var/lib/ansible/local/extra_vars.json" main.yml')");
    EXPECT_THAT(run_playbook_command({"rename", "reconfigure"}),
                HasSubstr(" --tags rename,reconfigure "));
}

TEST_F(CorvelleTest, RunPlacesBothFilesThenListsAndRunsWithoutLeakingSecrets) {
    auto options = sample_options();
    options.wifi_pwd = kWifiPassword;
    options.admin_account = AdminAccount{"boss", kAdminPassword};
    const auto [vars, secrets] = build_extra_vars(options);
    RecordingGuest guest;
    RecordingLogger logger;

    run(guest, &logger, {"resize"}, vars, secrets);

    // Later checks index ops by position, so a wrong count has to end the test here.
    ASSERT_EQ(guest.ops.size(), 4U);
    EXPECT_EQ(guest.ops[0].target, "/var/lib/ansible/local/extra_vars.json");
    EXPECT_EQ(guest.ops[1].target, "/var/www/home/config.json");
    EXPECT_EQ(guest.ops[2].target, list_tasks_command({"resize"}));
    EXPECT_EQ(guest.ops[3].target, run_playbook_command({"resize"}));
    // The recorded content is still available below although the host files are already gone.
    for (int i : {0, 1}) {
        EXPECT_FALSE(fs::exists(guest.ops[i].local)) << "host file left behind";
    }

    const auto real = nlohmann::ordered_json::parse(guest.ops[0].content);
    EXPECT_EQ(real, vars);
    EXPECT_FALSE(real.contains("has_custom_branding"));
    // Parsing alone would accept other spacing or escapes; this compares the bytes as well.
    EXPECT_EQ(guest.ops[0].content, dump_extra_vars(vars));
    const auto shown = nlohmann::ordered_json::parse(guest.ops[1].content);
    EXPECT_EQ(shown["admin_password"], "****");
    EXPECT_EQ(shown["wpa_pass"], "****");

    EXPECT_EQ(logger.texts("std"), std::vector<std::string>{"corvelle extra_vars"});
    // The text logged is exactly the masked file, so the log can show no more than that file does.
    EXPECT_EQ(logger.texts("raw_std"), std::vector<std::string>{guest.ops[1].content});
    // Gathers the masked file, each log entry and each executed command into one text, so that one
    // search covers them all.
    std::string everything_shown = guest.ops[1].content;
    for (const auto& entry : logger.entries()) {
        everything_shown += entry.text + "\n";
    }
    for (const auto& command : guest.targets("exec")) {
        everything_shown += command + "\n";
    }
    // The second expectation keeps the first from passing for nothing: it proves that the secret
    // was in use and reached the private file.
    for (const char* secret : {kAdminPassword, kWifiPassword}) {
        EXPECT_THAT(everything_shown, Not(HasSubstr(secret)));
        EXPECT_THAT(guest.ops[0].content, HasSubstr(secret));
    }
    EXPECT_THAT(everything_shown, HasSubstr(R"("admin_password": "****")"));
}

TEST_F(CorvelleTest, AFailingCommandStopsTheRun) {
    const auto [vars, secrets] = build_extra_vars(sample_options());
    RecordingGuest guest;
    guest.fail_on = "--list-tasks";

    // EXPECT_THROW checks only the type, so the inner handler checks the message and then rethrows
    // for the outer check.
    EXPECT_THROW(
        {
            try {
                run(guest, nullptr, {"resize"}, vars, secrets);
            } catch (const QemuException& e) {
                EXPECT_THAT(e.what(), HasSubstr("ssh command failed with status 1. cmd: sh -c"));
                throw;
            }
        },
        QemuException);
    // The failed listing is itself recorded, so one command means that the playbook was not
    // started.
    EXPECT_EQ(guest.targets("exec").size(), 1U);
}

// The file's mode in octal, as ls shows it ("600").
std::string mode_of(const fs::path& file) {
    // The mask drops bits that are not permissions, and octal without a prefix turns 0600 into
    // "600".
    return fmt::format("{:o}",
                       static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask));
}

constexpr const char* kOwnerOnly = "600";
constexpr const char* kReadable = "644";

// Sets the process's umask for one scope.
class ScopedUmask {
  public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so files created by other threads are affected too.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

// Notes the mode of each host file while it is being copied, and can fail
// the copy to one guest path.
class ModeRecordingGuest : public RecordingGuest {
  public:
    void put_file(const fs::path& localpath, const std::string& remotepath) override {
        // The mode has to be read during the copy, since the host file no longer exists once run
        // has returned.
        modes[remotepath] = mode_of(localpath);
        if (fail_put_to == remotepath) {
            // The path is noted before throwing, so the test can check that a failed copy also
            // leaves no file behind.
            locals.push_back(localpath);
            throw QemuException("cannot create " + remotepath);
        }
        RecordingGuest::put_file(localpath, remotepath);
        locals.push_back(localpath);
    }
    std::map<std::string, std::string> modes;
    std::vector<fs::path> locals;
    std::optional<std::string> fail_put_to;
};

// Under a umask that would let anyone read them, the passwords' host copy is
// its owner's alone while it exists; every host copy is gone afterwards,
// whether the run ended well or failed at any step.
TEST_F(CorvelleTest, HostCopiesOfThePasswordsArePrivateAndNeverOutliveTheRun) {
    // With no bits masked, a file created with the usual 0666 would stay 666, so the expected 600
    // and 644 can only come from modes set explicitly.
    const ScopedUmask umask(0);
    auto options = sample_options();
    options.wifi_pwd = kWifiPassword;
    const auto [vars, secrets] = build_extra_vars(options);
    struct Case {
        std::optional<std::string> fail_put_to;
        std::optional<std::string> fail_on;
        // Counts attempted copies, including one that fails: a failure on the first file gives 1,
        // because the second is then not tried, and a failure on the second gives 2.
        std::size_t copies;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 2},
        {EXTRA_VARS_PATH, std::nullopt, 1},
        {PUBLIC_CONFIG_PATH, std::nullopt, 2},
        {std::nullopt, "--list-tasks", 2},
    };
    for (const auto& c : cases) {
        ModeRecordingGuest guest;
        guest.fail_put_to = c.fail_put_to;
        guest.fail_on = c.fail_on;
        const bool fails = c.fail_put_to || c.fail_on;

        if (fails) {
            EXPECT_THROW(run(guest, nullptr, {"resize"}, vars, secrets), QemuException);
        } else {
            run(guest, nullptr, {"resize"}, vars, secrets);
        }

        EXPECT_EQ(guest.modes[EXTRA_VARS_PATH], kOwnerOnly);
        // Uses count because indexing a map adds a missing key with an empty mode, which would
        // fail the check in the case that stops at the first file.
        if (guest.modes.count(PUBLIC_CONFIG_PATH) != 0) {
            EXPECT_EQ(guest.modes[PUBLIC_CONFIG_PATH], kReadable);  // the web server reads it
        }
        ASSERT_EQ(guest.locals.size(), c.copies);
        for (const auto& local : guest.locals) {
            EXPECT_FALSE(fs::exists(local)) << local << " left behind";
        }
    }
}

// The guest side, on the stand-in's real SFTP server: a guest that places
// files as the running guest does and records the playbook commands without
// running them (the bundle is not in this guest).
class PlacingGuest : public GuestShell {
  public:
    explicit PlacingGuest(RunningInstance& machine) : machine_(machine) {}
    void exec_cmd(const std::string& command, bool) override { commands.push_back(command); }
    std::string output_of(const std::string& command) override {
        commands.push_back(command);
        return {};
    }
    void put_file(const fs::path& localpath, const std::string& remotepath) override {
        machine_.put_file(localpath, remotepath);
    }
    void put_dir(const fs::path& localpath, const std::string& remotepath) override {
        machine_.put_dir(localpath, remotepath);
    }
    std::vector<std::string> commands;

  private:
    RunningInstance& machine_;
};

TEST_F(CorvelleTest, ThePasswordsArePrivateInTheGuestToo) {
    const ScopedUmask umask(022);  // the guest's default mode: 0644
    ScratchFolder folder;
    const fs::path root = folder.path() / "root";
    // These folders act as the guest's file system and exist before the run, ready for the two
    // files it places.
    fs::create_directories(root / "var/lib/ansible/local");
    fs::create_directories(root / "var/www/home");
    const fs::path image = folder.path() / "B.BUILDING.img";
    std::ofstream(image).close();
    // resize_file needs an existing file, hence the empty one made just above; 64 << 20 is
    // 67108864 bytes, or 64 MiB.
    fs::resize_file(image, 64 << 20);
    std::ofstream(folder.path() / "zImage") << "kernel";
    std::ofstream(folder.path() / "board.dtb") << "dtb";
    std::ofstream(folder.path() / "guest.json") << nlohmann::json{
        {"root", root.string()},
        {"log",
         (folder.path() / "events.jsonl").string()}}.dump();
    // Set before the machine starts and declared before the instance, so it is still in place
    // while the instance is being destroyed.
    const ScopedEnv config("QUARN_STANDIN_GUEST", (folder.path() / "guest.json").string());
    RecordingLogger logger;
    Emulator emulator(folder.path() / "zImage", folder.path() / "board.dtb", image, &logger, "256m",
                      false, folder.path() / "host-key");
    emulator.set_emulator_program(HOTSPOT_STANDIN_QEMU);
    emulator.timings = {.timeout = 10s, .settle = 0ms, .ssh_backoff = 100ms};
    CancelEvent cancel;
    auto options = sample_options();
    options.wifi_pwd = kWifiPassword;
    // Named references, not a structured binding: clang before 16 cannot
    // capture a binding in the lambda below.
    const auto built = build_extra_vars(options);
    const auto& vars = built.first;
    const auto& secrets = built.second;

    RunningInstance instance(emulator, &logger, cancel);
    instance.within([&](RunningInstance& machine) {
        PlacingGuest guest(machine);
        run(guest, nullptr, {"resize"}, vars, secrets);
        // Both playbook commands were recorded, so the run went past the two copies to its end.
        EXPECT_EQ(guest.commands.size(), 2U);
    });

    const fs::path placed = root / "var/lib/ansible/local/extra_vars.json";
    // Stops here if the file never arrived, since its mode and content could not be read.
    ASSERT_TRUE(fs::exists(placed));
    EXPECT_EQ(mode_of(placed), kOwnerOnly);
    std::ifstream in(placed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), dump_extra_vars(vars));
    EXPECT_EQ(mode_of(root / "var/www/home/config.json"), kReadable);
}

}  // namespace
}  // namespace hotspot
