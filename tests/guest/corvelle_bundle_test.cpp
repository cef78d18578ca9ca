// The playbook bundle checked with the real Ansible tools of this machine,
// and its partition helper checked against the host's own computation.

#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "content/homepage.hpp"
#include "guest/corvelle.hpp"
#include "guest/qemu.hpp"
#include "guest/running_instance.hpp"
#include "host/mount.hpp"
#include "pipeline/corvelle_build.hpp"
#include "pipeline/user_inputs.hpp"
#include "process/subprocess.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/progress.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_program;
using testing::ScratchFolder;

// Checks the playbook bundle from its syntax up to a running web server, using the real tools and
// this program's own computations as the reference. The early tests look at lint, task names and
// partition arithmetic, and one fixture repartitions a loop device with the bundle's script. A
// second fixture copies the bundle and renders its templates for given build options. Its last
// test joins the parts: it fills a data folder, runs the bundle's content step on it, renders the
// configuration with the same paths, starts nginx and PHP, and follows the links of the home page.
// Tests whose tools or rights are missing are skipped.
fs::path bundle() {
    return settings().corvelle_path;
}

// Asks the shell, since `command -v` is a builtin and not a program. Status 0 means the name was
// found through PATH; names are pasted in unquoted and must be single words.
bool have_program(const std::string& name) {
    return run_program({"/bin/sh", "-c", "command -v " + name}).status == 0;
}

// "role : name" for every task of a role's tasks/main.yml, in order; an
// imported task file's tasks take the import's place, as in the listing.
std::vector<std::string> role_tasks(const std::string& role, const std::string& file = "main.yml") {
    std::ifstream in(bundle() / "roles" / role / "tasks" / file);
    std::vector<std::string> names;
    static const std::regex task(R"(^- name: (.*?)(\s+# noqa.*)?$)");
    static const std::regex import(R"(^  import_tasks: (\S+)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, task)) {
            names.push_back(role + " : " + match[1].str());
        } else if (std::regex_match(line, match, import) && !names.empty()) {
            names.pop_back();
            const auto imported = role_tasks(role, match[1].str());
            names.insert(names.end(), imported.begin(), imported.end());
        }
    }
    return names;
}

TEST(CorvelleBundle, PassesSyntaxCheckAndLint) {
    if (!have_program("ansible-playbook") || !have_program("ansible-lint")) {
        GTEST_SKIP() << "ansible-playbook or ansible-lint is not installed";
    }
    // Both commands use relative names (hosts, main.yml, .ansible-lint) that exist only inside the
    // bundle.
    const std::string cd = "cd '" + bundle().string() + "' && ";

    const auto syntax =
        run_program({"/bin/sh", "-c", cd + "ansible-playbook --syntax-check -i hosts main.yml"});
    EXPECT_EQ(syntax.status, 0) << syntax.out << syntax.err;

    // Runs without downloads, so the outcome depends on the bundle and the installed tools alone;
    // the two variables keep colour codes out of the output shown on failure.
    const auto lint =
        run_program({"/bin/sh", "-c", cd + "ansible-lint --offline -c .ansible-lint main.yml"},
                    {{"NO_COLOR", "1"}, {"ANSIBLE_NOCOLOR", "1"}});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

// The runner's own listing command, run against a copy of the bundle placed
// where the guest has it, gives task names that the progress logger reads.
TEST(CorvelleBundle, TaskListingOfEachPhaseParses) {
    if (!have_program("ansible-playbook")) {
        GTEST_SKIP() << "ansible-playbook is not installed";
    }
    ScratchFolder guest;
    const fs::path local = guest.path() / "local";
    fs::copy(bundle(), local, fs::copy_options::recursive);
    BuildOptions options;
    options.name = "Box";
    options.disk_size = 17179869184U;
    options.root_partition_size = 6442450944U;
    std::ofstream(local / "extra_vars.json") << dump_extra_vars(build_extra_vars(options).first);

    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> phases = {
        {{"resize"}, {"resize"}},
        {{"rename", "reconfigure"}, {"rename", "reconfigure", "wifi", "home"}},
        {{"move-content", "seal"}, {"move_content", "seal"}},
        {{"master", "rename", "setup"}, {"master", "rename", "setup"}},
    };
    for (const auto& [tags, roles] : phases) {
        std::string command = list_tasks_command(tags);
        for (std::size_t at; (at = command.find(CORVELLE_PATH)) != std::string::npos;) {
            command.replace(at, std::string_view(CORVELLE_PATH).size(), local.string());
        }
        const auto listed = run_program({"/bin/sh", "-c", command});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const std::string line = listed.out.substr(0, listed.out.find('\n'));
        ASSERT_TRUE(line.starts_with("### TASKS ### ")) << listed.out;

        const auto names = parse_task_list(line);

        ASSERT_TRUE(names) << line;
        std::vector<std::string> expected;
        for (const auto& role : roles) {
            const auto tasks = role_tasks(role);
            EXPECT_FALSE(tasks.empty()) << role;
            expected.insert(expected.end(), tasks.begin(), tasks.end());
        }
        EXPECT_EQ(*names, expected) << line;
    }
}

TEST(CorvelleBundle, TheSealRemovesTheSudoRuleTheBuildInstalls) {
    const YAML::Node vars = YAML::LoadFile((bundle() / "group_vars" / "all").string());
    EXPECT_EQ(vars["build_sudo_rule"].as<std::string>(), BUILD_SUDO_RULE);
    std::ifstream seal(bundle() / "roles" / "seal" / "tasks" / "main.yml");
    const std::string text{std::istreambuf_iterator<char>(seal), {}};
    EXPECT_THAT(text, ::testing::HasSubstr("ExecStop=/bin/rm -f {{ build_sudo_rule }}"));
    EXPECT_THAT(text, ::testing::HasSubstr("[guest_user, 'pi']"));
}

TEST(CorvelleBundle, PartitionHelperAgreesWithTheHost) {
    const std::string helper = (bundle() / "partition_boundaries").string();
    // The pairs cover a root that is not a multiple of 512 (1000 bytes), a disk that is not a
    // multiple of 4 MiB (64000000000 bytes), and the smallest disk that still fits: 128 root
    // sectors, one more, and 8192 for the data make 8321.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {6442450944U, 8589934592U},  {7000000000U, 8589934592U}, {7000000512U, 17179869184U},
        {6442450944U, 64000000000U}, {1000U, 8589934592U},       {65536U, 4194304U + 65536U + 512U},
    };
    for (const auto& [root, disk] : cases) {
        const auto out =
            run_program({"/bin/sh", helper, "--json", std::to_string(root), std::to_string(disk)});
        ASSERT_EQ(out.status, 0) << out.err;
        const auto got = nlohmann::json::parse(out.out);
        const PartitionRange range = get_start_offset(root, disk);
        EXPECT_EQ(got["data_start"].get<std::uint64_t>() * 512, range.offset) << root;
        EXPECT_EQ(got["data_sectors"].get<std::uint64_t>(), range.size / 512) << root;
        // The root's end is inclusive, so the next sector must be the first of the data partition,
        // with neither gap nor overlap.
        EXPECT_EQ(got["root_end"].get<std::uint64_t>() + 1, got["data_start"].get<std::uint64_t>());
    }

    // The extra 4 MiB are not enough, since the data partition starts one sector after the root's
    // end: 8192 - 1 = 8191 sectors remain, one short. The script must say so with status 1 and the
    // host with an exception.
    const auto no_room = run_program({"/bin/sh", helper, "7000000000", "7004194304"});
    EXPECT_EQ(no_room.status, 1);
    EXPECT_THROW(get_start_offset(7000000000U, 7004194304U), std::invalid_argument);
    EXPECT_THAT(no_room.err, HasSubstr("no room for a data partition"));

    const auto plain = run_program({"/bin/sh", helper, "6442450944", "8589934592"});
    // Without --json the helper prints key=value lines. The disk has 16777216 sectors, so 4194303
    // remain from the data start on; rounded down to blocks of 8192 that is 511 * 8192 = 4186112.
    EXPECT_EQ(plain.out, "root_end=12582912\ndata_start=12582913\ndata_sectors=4186112\n");
}

// The master creation's repartitioning, on a loop device laid out as a
// Raspbian card: a FAT partition and an ext4 root, nothing after them.
class ExpandRootfs : public ::testing::Test {
  protected:
    // Counted from the start of the disk: the root partition begins at 8 MiB and has to end near
    // 48 MiB, which makes it about 40 MiB in size.
    static constexpr std::uint64_t kRoot = 50331648;  // 48 MiB
    static constexpr std::uint64_t kDisk = 67108864;  // 64 MiB

    void SetUp() override {
        if (!testing::running_as_root()) {
            // A skip raised in SetUp also keeps the test body from running, so no test reaches the
            // loop device while it is unset.
            GTEST_SKIP() << "needs root for loop devices and mounts";
        }
        for (const char* tool : {"sfdisk", "partx", "resize2fs", "mkfs.ext4", "blockdev"}) {
            if (!have_program(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        // Each step needs the one before: a file to attach, a device to partition, and a second
        // partition to format. The root starts with 16384 sectors, or 8 MiB, and leaves the rest
        // of the disk free for the script.
        testing::make_sparse_file(image, kDisk);
        loop.emplace(image);
        testing::partition(loop->path(), "8192,8192,c\n16384,16384,83\n");
        testing::run_checked({"mkfs.ext4", "-q", loop->partition_path(2)});
    }

    testing::ProgramResult run_script() {
        // The variable sends the script to the loop device. It gets the root and disk sizes in
        // bytes, the same values the tests hand to get_start_offset.
        return run_program({"/bin/sh", (bundle() / "expand-rootfs.sh").string(),
                            std::to_string(kRoot), std::to_string(kDisk)},
                           {{"HOTSPOT_SD_DEVICE", loop->path()}});
    }

    nlohmann::json partitions() {
        // Reads the table back from the device itself, so the tests see what was written and not
        // what the script reports.
        return nlohmann::json::parse(run_program({"/usr/sbin/sfdisk", "--json", loop->path()})
                                         .out)["partitiontable"]["partitions"];
    }

    ScratchFolder folder;
    fs::path image = folder.path() / "card.img";
    // Optional because the device can be attached only after SetUp has made the image. Declared
    // last, it is destroyed before the folder that holds the image.
    std::optional<testing::LoopDevice> loop;
};

// The guest grows its mounted root file system on line, which this sandbox
// forbids (no CAP_SYS_RESOURCE): here it is grown unmounted.
TEST_F(ExpandRootfs, RepartitionsAndGrowsTheRootFileSystem) {
    const auto run = run_script();

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("root file system grown"));
    const auto table = partitions();
    ASSERT_EQ(table.size(), 3U);
    // With these sizes the data partition starts at sector 98305, leaving 32767 of the disk's
    // 131072 sectors, of which 3 * 8192 = 24576 are used, or 12 MiB.
    const PartitionRange data = get_start_offset(kRoot, kDisk);
    // Partition 2 is at index 1. Moving its start would cut it off from the file system already on
    // it, so only the end changes, and it must meet the data partition exactly.
    EXPECT_EQ(table[1]["start"], 16384);
    EXPECT_EQ(table[1]["start"].get<std::uint64_t>() + table[1]["size"].get<std::uint64_t>(),
              data.offset / 512);
    EXPECT_EQ(table[2]["start"].get<std::uint64_t>() * 512, data.offset);
    EXPECT_EQ(table[2]["size"].get<std::uint64_t>(), data.size / 512);
    const fs::path root = folder.path() / "root";
    // Mounted only now, after the script has grown the file system unmounted. It goes out of scope
    // before the fixture's loop device is destroyed.
    testing::Mount mounted(loop->partition_path(2), root);
    struct statvfs fs_stat {};
    ASSERT_EQ(::statvfs(root.c_str(), &fs_stat), 0);
    // Tells a grown file system from one whose partition alone was enlarged: the latter would
    // still offer less than 8 MiB. The bound stays under the partition's 40 MiB because f_blocks
    // does not count ext4's overhead.
    EXPECT_GT(fs_stat.f_blocks * fs_stat.f_frsize, 30U * 1048576U);
}

// In the guest the root file system is mounted while the script runs: it
// must find it so (the mount table calls it /dev/root there, so the script
// goes by device number) and never check a mounted file system.
TEST_F(ExpandRootfs, LeavesAMountedRootFileSystemUnchecked) {
    // Has to be in place before the script starts and to last until the test ends, since the
    // mounted state is what is being tested.
    testing::Mount mounted(loop->partition_path(2), folder.path() / "root");

    const auto run = run_script();

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Both streams are searched, because a message about the check could appear on either. Growth
    // is not asserted here; what must still happen is the new partition table.
    EXPECT_THAT(run.err, Not(HasSubstr("e2fsck")));
    EXPECT_THAT(run.out, Not(HasSubstr("e2fsck")));
    const auto table = partitions();
    ASSERT_EQ(table.size(), 3U);
    EXPECT_EQ(table[2]["start"].get<std::uint64_t>() * 512, get_start_offset(kRoot, kDisk).offset);
}

// The configuration templates rendered by Ansible itself with the bundle's
// group vars and the runner's extra vars.
class BundleTemplates : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_program("ansible-playbook")) {
            GTEST_SKIP() << "ansible-playbook is not installed";
        }
        fs::copy(bundle(), local, fs::copy_options::recursive);
        // One run renders for several option sets: each set's vars are
        // loaded in turn, as the extra vars would be.
        std::ofstream(local / "render.yml") << R"(---
- name: Render
  hosts: all
  gather_facts: false
  tasks:
    - name: Render for each set of vars
      include_tasks: render_one.yml
      loop: "{{ range(count | int) | list }}"
      loop_control:
        loop_var: n
)";
        // n is the outer loop's variable, so that this inner loop can use item. Variables loaded
        // by include_vars stay with the host until replaced, so a key given by one set and left
        // out of a later one would keep its old value.
        std::ofstream(local / "render_one.yml") << R"(---
- name: Load the vars
  include_vars:
    file: "vars_{{ n }}.json"
- name: Render each template
  template:
    src: "{{ item }}.j2"
    dest: "{{ out }}/{{ n }}/{{ item | basename }}"
    mode: "0644"
  loop:
    - roles/reconfigure/templates/hostapd.conf
    - roles/reconfigure/templates/dnsmasq.conf
    - roles/reconfigure/templates/nginx-hotspot.conf
    - roles/setup/templates/kiwix-serve.service
    - roles/wifi/templates/hotspot-wifi-address.service
    - roles/wifi/templates/networkmanager-unmanaged.conf
    - roles/wifi/templates/hostapd-hotspot.conf
    - roles/wifi/templates/cmdline.txt
)";
    }

    // The folders of the rendered files, one per option set.
    // `per_set[n]`, when given, is merged into set n's vars, as facts the
    // guest would read are (the kernel command line, say).
    std::vector<fs::path> render(const std::vector<BuildOptions>& option_sets,
                                 const nlohmann::json& overrides = nlohmann::json::object(),
                                 const std::vector<nlohmann::json>& per_set = {}) {
        const fs::path out = guest.path() / "out";
        std::vector<fs::path> folders;
        for (std::size_t n = 0; n < option_sets.size(); ++n) {
            auto vars = build_extra_vars(option_sets[n]).first;
            vars["kernel_cmdline"] = "console=tty1 root=PARTUUID=0badcafe-02 rootwait\n";
            if (n < per_set.size()) {
                vars.update(per_set[n]);
            }
            std::ofstream(local / fmt::format("vars_{}.json", n)) << dump_extra_vars(vars);
            folders.push_back(out / std::to_string(n));
            fs::create_directories(folders.back());
        }
        std::ofstream(local / "overrides.json") << overrides.dump();
        const auto rendered =
            run_program({"/bin/sh", "-c",
                         fmt::format("cd '{}' && ansible-playbook -i hosts -e out='{}' -e count={} "
                                     "-e @overrides.json render.yml",
                                     local.string(), out.string(), option_sets.size())});
        EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
        return folders;
    }

    static std::string read(const fs::path& file) {
        // An unopened file gives an empty string instead of an error, so tests that expect a text
        // to be absent also expect another one to be present in the same file.
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ScratchFolder guest;
    // Built from guest's path, so the two members must keep this order.
    fs::path local = guest.path() / "local";
};

TEST_F(BundleTemplates, RenderForOpenAndProtectedNetworks) {
    const std::vector<std::string> wifi_pwds = {"", "s3cret-wifi"};
    std::vector<BuildOptions> option_sets;
    for (const auto& wifi_pwd : wifi_pwds) {
        BuildOptions options;
        options.name = "My Box_One";
        options.wifi_pwd = wifi_pwd;
        options.disk_size = 17179869184U;
        option_sets.push_back(options);
    }
    // Both option sets go through a single Ansible run, and folders[n] belongs to wifi_pwds[n].
    const auto folders = render(option_sets);
    for (std::size_t n = 0; n < wifi_pwds.size(); ++n) {
        const std::string& wifi_pwd = wifi_pwds[n];
        const fs::path& out = folders[n];
        const std::string hostapd = read(out / "hostapd.conf");
        // Anchored by newlines to match the full line. The SSID shows the name as typed, while the
        // host names below use my-box-one: lower case, with the space and the underscore turned
        // into hyphens.
        EXPECT_THAT(hostapd, HasSubstr("\nssid=My Box_One\n"));
        if (wifi_pwd.empty()) {
            EXPECT_THAT(hostapd, HasSubstr("\nwpa=0\n"));
            // An open network must not merely have an empty passphrase line; the key has to be
            // gone entirely.
            EXPECT_THAT(hostapd, Not(HasSubstr("wpa_passphrase")));
        } else {
            EXPECT_THAT(hostapd, HasSubstr("\nwpa=2\n"));
            EXPECT_THAT(hostapd, HasSubstr("\nwpa_passphrase=s3cret-wifi\n"));
        }
        // The names that the homepage links to.
        EXPECT_THAT(read(out / "dnsmasq.conf"),
                    HasSubstr("address=/my-box-one.hotspot/192.168.2.1"));
        const std::string nginx = read(out / "nginx-hotspot.conf");
        for (const char* name :
             {"edupi", "nomad", "mathews", "africatik", "aflatoun", "khanacademy", "quarn"}) {
            EXPECT_THAT(nginx,
                        HasSubstr(std::string("server_name ") + name + ".my-box-one.hotspot;"));
        }
        // Here the server name is a pattern, so the host name is regex-escaped and closed with
        // `$`; the raw string keeps the backslashes as they appear in the file.
        EXPECT_THAT(nginx, HasSubstr(R"(\.wikifundi\.my\-box\-one\.hotspot$;)"));
        EXPECT_THAT(read(out / "kiwix-serve.service"),
                    HasSubstr("--library /data/www/zims/library.xml"));
    }
}

// Every name the input rules accept gives configurations that the access
// point, the name server and the web server take: an SSID of at most 32
// bytes, host names that are DNS labels, and a web configuration whose long
// names fit its hash buckets.
TEST_F(BundleTemplates, EveryAcceptedProjectNameGivesWorkingConfigurations) {
    for (const char* tool : {"nginx", "dnsmasq"}) {
        if (!have_program(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    const std::string longest = "Bibliotheque numerique du college Saint-Louis de la Region Nord2";
    // Guards the test's own data: an edit that shortens the name would no longer reach the 64
    // characters meant here.
    ASSERT_EQ(longest.size(), 64U);
    ASSERT_TRUE(is_valid_project_name(longest));
    // Besides the longest names, the list has some that leave no letter or digit for a host name,
    // such as three spaces or a single hyphen. They are valid input, so get_domain must still give
    // a proper label for them.
    const std::vector<std::string> names = {
        "Box", longest, "-leading dash", "   ", "-", std::string(64, 'x'), "a b-c 9",
    };
    // A DNS label has 1 to 63 characters: the first and last must be letters or digits, and up to
    // 61 in between may also be hyphens.
    static const std::regex label(R"([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)");
    std::vector<BuildOptions> option_sets;
    for (const auto& name : names) {
        ASSERT_TRUE(is_valid_project_name(name)) << name;
        BuildOptions options;
        options.name = name;
        options.wifi_pwd = "s3cret-wifi";
        options.disk_size = 17179869184U;
        option_sets.push_back(options);
    }
    const auto folders = render(option_sets);
    for (std::size_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n];
        const fs::path& out = folders[n];
        const std::string hostapd = read(out / "hostapd.conf");
        std::smatch ssid;
        ASSERT_TRUE(std::regex_search(hostapd, ssid, std::regex("\nssid=(.*)\n"))) << hostapd;
        EXPECT_LE(ssid[1].str().size(), 32U) << name;
        // Requires a plain prefix of the name, so shortening is allowed but replacing or
        // reordering characters is not.
        EXPECT_TRUE(name.starts_with(ssid[1].str())) << name;

        const std::string hostname = get_domain(name);
        EXPECT_TRUE(std::regex_match(hostname, label)) << name << " -> " << hostname;

        // --test only reads the configuration and exits, so no port or privilege is needed.
        const auto dnsmasq = run_program(
            {"/usr/sbin/dnsmasq", "--test", "--conf-file=" + (out / "dnsmasq.conf").string()});
        EXPECT_EQ(dnsmasq.status, 0) << name << "\n" << dnsmasq.out << dnsmasq.err;

        // A relative include is looked up beside the main configuration file. Each name has its
        // own output folder, so copy_file never meets an existing file, which would make it throw.
        fs::copy_file("/etc/nginx/fastcgi_params", out / "fastcgi_params");
        // Supplies the sections around the rendered server blocks. The pid file and the log are
        // moved into the output folder because even a configuration test opens them.
        std::ofstream(out / "nginx.conf")
            << "pid " << (out / "nginx.pid").string() << ";\n"
            << "error_log " << (out / "error.log").string() << ";\n"
            << "events {}\nhttp {\n    include /etc/nginx/mime.types;\n"
            << "    access_log off;\n    include " << (out / "nginx-hotspot.conf").string()
            << ";\n}\n";
        const auto nginx = run_program(
            {"/usr/sbin/nginx", "-t", "-p", out.string(), "-c", (out / "nginx.conf").string()});
        EXPECT_EQ(nginx.status, 0) << name << "\n" << nginx.out << nginx.err;
    }
}

// What hostapd's own configuration reader makes of a file: it reads the
// whole file before it looks for the radio, so on a machine without one
// a file it accepts ends at the driver instead.
struct HostapdVerdict {
    bool accepted;
    std::string output;
};

HostapdVerdict hostapd_reads(const fs::path& rendered, const fs::path& folder,
                             const std::string& replace_line = {}, const std::string& with = {}) {
    std::string text;
    {
        std::ifstream in(rendered);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // An interface no machine has: the check never takes a real radio over.
    text = std::regex_replace(text, std::regex("\ninterface=[^\n]*\n"), "\ninterface=quarntest0\n");
    if (!replace_line.empty()) {
        text = std::regex_replace(text, std::regex("\n" + replace_line + "=[^\n]*\n"),
                                  "\n" + with + "\n");
    }
    const fs::path copy = folder / "hostapd-check.conf";
    std::ofstream(copy) << text;
    const auto run = run_program({"/usr/bin/timeout", "10", "/usr/sbin/hostapd", copy.string()});
    const std::string output = run.out + run.err;
    const bool reached_the_driver = output.find("quarntest0") != std::string::npos;
    return {reached_the_driver &&
                output.find("errors found in configuration file") == std::string::npos,
            output};
}

// The access point's files for a table of choices: the network's security,
// the country (none: the world domain) and the project name, checked with
// the programs that read them where this machine has them.
TEST_F(BundleTemplates, WifiFilesForEachChoiceAreReadByTheirPrograms) {
    struct Choice {
        std::string wifi_pwd;
        std::string country;
        std::string name;
        std::string cmdline;
    };
    const std::string pi_cmdline =
        "console=serial0,115200 console=tty1 root=PARTUUID=4e5f6a7b-02 rootfstype=ext4 "
        "fsck.repair=yes rootwait resize\n";
    // A country set before is replaced, or dropped for the world domain.
    const std::string set_before =
        "console=tty1 cfg80211.ieee80211_regdom=GB root=PARTUUID=4e5f6a7b-02 rootwait\n";
    const std::vector<Choice> choices = {
        {"s3cret-wifi", "SN", "Acceptance School", set_before},
        {"", "SN", "Box", pi_cmdline},
        {"s3cret-wifi", "", "a b-c 9", pi_cmdline},
        {"", "", "Bibliotheque numerique du college Saint-Louis de la Region Nord2", set_before},
    };
    std::vector<BuildOptions> option_sets;
    std::vector<nlohmann::json> per_set;
    for (const auto& choice : choices) {
        BuildOptions options;
        options.name = choice.name;
        options.wifi_pwd = choice.wifi_pwd;
        options.wifi_country = choice.country;
        options.disk_size = 17179869184U;
        option_sets.push_back(options);
        per_set.push_back({{"kernel_cmdline", choice.cmdline}});
    }
    const auto folders = render(option_sets, nlohmann::json::object(), per_set);
    const bool have_hostapd = fs::exists("/usr/sbin/hostapd");
    const bool have_analyze = fs::exists("/usr/bin/systemd-analyze");

    for (std::size_t n = 0; n < choices.size(); ++n) {
        const Choice& choice = choices[n];
        const fs::path& out = folders[n];
        SCOPED_TRACE(fmt::format("{} / {} / {}", choice.wifi_pwd.empty() ? "open" : "WPA2",
                                 choice.country.empty() ? "world" : choice.country, choice.name));

        const std::string hostapd = read(out / "hostapd.conf");
        if (choice.country.empty()) {
            EXPECT_THAT(hostapd, Not(HasSubstr("country_code=")));
        } else {
            EXPECT_THAT(hostapd,
                        HasSubstr("\ncountry_code=" + choice.country + "\nieee80211d=1\n"));
        }
        if (have_hostapd) {
            const auto verdict = hostapd_reads(out / "hostapd.conf", out);
            EXPECT_TRUE(verdict.accepted) << hostapd << "\n" << verdict.output;
        }

        const auto dnsmasq = run_program(
            {"/usr/sbin/dnsmasq", "--test", "--conf-file=" + (out / "dnsmasq.conf").string()});
        EXPECT_EQ(dnsmasq.status, 0) << dnsmasq.out << dnsmasq.err;

        // NetworkManager reads its configuration as a GLib key file.
        g_autoptr(GKeyFile) keys = g_key_file_new();
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_file(keys, (out / "networkmanager-unmanaged.conf").c_str(),
                                              G_KEY_FILE_NONE, &error))
            << error->message;
        g_autofree gchar* unmanaged =
            g_key_file_get_string(keys, "keyfile", "unmanaged-devices", &error);
        ASSERT_NE(unmanaged, nullptr) << error->message;
        EXPECT_STREQ(unmanaged, "interface-name:wlan0");

        const std::string address = read(out / "hotspot-wifi-address.service");
        EXPECT_THAT(address, HasSubstr("\nBindsTo=sys-subsystem-net-devices-wlan0.device\n"));
        EXPECT_THAT(address,
                    HasSubstr("\nExecStart=ip address replace 192.168.2.1/24 dev wlan0\n"));
        EXPECT_THAT(address, HasSubstr("\nWantedBy=sys-subsystem-net-devices-wlan0.device\n"));
        const std::string hostapd_unit = read(out / "hostapd-hotspot.conf");
        EXPECT_THAT(hostapd_unit, HasSubstr("\nAfter=hotspot-wifi-address.service"));
        // In the foreground, so that its messages reach the journal.
        EXPECT_THAT(hostapd_unit,
                    HasSubstr("\nExecStart=\nExecStart=/usr/sbin/hostapd $DAEMON_OPTS"));

        const std::string cmdline = read(out / "cmdline.txt");
        EXPECT_EQ(std::count(cmdline.begin(), cmdline.end(), '\n'), 1) << cmdline;
        EXPECT_TRUE(cmdline.ends_with("\n")) << cmdline;
        EXPECT_THAT(cmdline, HasSubstr("root=PARTUUID=4e5f6a7b-02"));
        EXPECT_THAT(cmdline, Not(HasSubstr("regdom=GB")));
        if (choice.country.empty()) {
            EXPECT_THAT(cmdline, Not(HasSubstr("cfg80211.ieee80211_regdom")));
        } else {
            EXPECT_TRUE(cmdline.ends_with(" cfg80211.ieee80211_regdom=" + choice.country + "\n"))
                << cmdline;
        }
    }

    // The address unit is the same for every choice.
    if (have_analyze) {
        const auto verified = run_program({"/usr/bin/systemd-analyze", "verify",
                                           (folders[0] / "hotspot-wifi-address.service").string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }

    // The reader's verdict can fail: a passphrase it refuses is reported.
    if (have_hostapd) {
        const auto refused = hostapd_reads(folders[0] / "hostapd.conf", folders[0],
                                           "wpa_passphrase", "wpa_passphrase=short");
        EXPECT_FALSE(refused.accepted) << refused.output;
        EXPECT_THAT(refused.output, HasSubstr("invalid WPA passphrase length"));
    }
}

// The name server as the hotspot's clients ask it, on a machine whose
// /etc/hosts gives the hotspot's names 127.0.1.1 as the rename step writes
// it: every name, its own, its services' and any other, must lead to the
// hotspot's address on its WiFi network.
TEST_F(BundleTemplates, TheNameServerAnswersEveryNameWithTheHotspot) {
    for (const char* tool : {"/usr/bin/bwrap", "/usr/sbin/dnsmasq"}) {
        if (!fs::exists(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    BuildOptions options;
    options.name = "My Box";
    options.wifi_pwd = "s3cret-wifi";
    options.disk_size = 17179869184U;
    const fs::path out = render({options}).front();
    const std::string fqdn = get_domain(options.name) + ".hotspot";
    std::ofstream(out / "hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\tmy-box " << fqdn << " edupi."
                                 << fqdn << " quarn." << fqdn << "\n";
    // A network of its own: the server takes port 53 and DHCP's port there,
    // and the machine's own /etc/hosts is replaced by that one.
    const std::string script = fmt::format(
        "dnsmasq --conf-file='{}' --interface=lo --keep-in-foreground --pid-file= "
        "--dhcp-leasefile='{}' --user=root & python3 '{}' 127.0.0.1 53 {} edupi.{} quarn.{} "
        "captive.apple.com connectivitycheck.gstatic.com; status=$?; kill $!; exit $status",
        (out / "dnsmasq.conf").string(), (out / "leases").string(),
        HOTSPOT_TEST_SUPPORT "/dns_query.py", fqdn, fqdn, fqdn);
    const auto asked =
        run_program({"/usr/bin/bwrap", "--dev-bind", "/", "/", "--bind", (out / "hosts").string(),
                     "/etc/hosts", "--unshare-net", "--die-with-parent", "/bin/sh", "-c", script});
    if (asked.status != 0 && asked.err.find("bwrap:") != std::string::npos) {
        GTEST_SKIP() << "no network namespace here: " << asked.err;
    }
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
    std::istringstream lines(asked.out);
    std::map<std::string, std::string> answers;
    for (std::string name, address; lines >> name >> address;) {
        answers[name] = address;
    }
    const std::map<std::string, std::string> expected = {
        {fqdn, "192.168.2.1"},
        {"edupi." + fqdn, "192.168.2.1"},
        {"quarn." + fqdn, "192.168.2.1"},
        {"captive.apple.com", "192.168.2.1"},
        {"connectivitycheck.gstatic.com", "192.168.2.1"},
    };
    EXPECT_EQ(answers, expected) << asked.out << asked.err;
}

// Several versions can be installed side by side with the version in the file name. sort -V orders
// them by number, so 8.10 comes after 8.9, and tail keeps the newest. With no match the output is
// empty and the result is nullopt.
std::optional<std::string> php_fpm_program() {
    const auto found =
        run_program({"/bin/sh", "-c", "ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1"});
    std::string path = found.out.substr(0, found.out.find('\n'));
    return path.empty() ? std::nullopt : std::optional(path);
}

// Every card of a home page with every content chosen leads, through the
// bundle's web configuration served by the real nginx, to what the bundle's
// own move-content step laid out from a data partition filled as the host
// fills it.
TEST_F(BundleTemplates, EveryCardLeadsToWhatTheContentStepLaidOut) {
    for (const char* tool : {"nginx", "curl", "zip"}) {
        if (!have_program(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    const auto php_fpm = php_fpm_program();
    if (!php_fpm) {
        GTEST_SKIP() << "no PHP FastCGI server is installed";
    }
    const bool root = testing::running_as_root();
    const fs::path data = guest.path() / "data";
    const fs::path content = data / "www";
    const fs::path web = guest.path() / "var-www";
    const auto put = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    // The data partition as the host's placement leaves it.
    put(data / "edupi_resources" / "guide.pdf", "EDUPI-GUIDE");
    put(data / "nomad" / "index.html", "NOMAD-INDEX");
    put(data / "nomad" / "nomad.apk", "NOMAD-APK");
    put(data / "mathews" / "mathews_1.apk", "MATHEWS-APK");
    put(data / "africatik" / "index.html", "AFRICATIK-INDEX");
    for (const char* lang : {"fr", "en"}) {
        put(data / fmt::format("kalite_videos_{}", lang) / "lesson.mp4",
            fmt::format("KALITE-VIDEO-{}", lang));
        put(data / fmt::format("kalite_langpack_{}_0.17.zip", lang), "PK");
        put(data / fmt::format("wikifundi_langpack_{}", lang) / "index.php",
            R"(<?php echo "WIKIFUNDI-" . strtoupper(basename(__DIR__)); ?>)");
        put(data / fmt::format("aflatoun_langpack_{}.zip", lang), "PK");
    }
    put(data / "aflatoun_content" / "index.html", "AFLATOUN-HOME");
    put(data / "aflatoun_content" / "go" / "fr" / "index.html", "AFLATOUN-FR");
    put(data / "packages" / "wiki_en.zim", "ZIM");
    put(data / "hotspot-pictures" / "wiki_en.png", "\x89PNG-WIKI-EN");
    // Written by the host after the content moved.
    put(data / "hotspot-receipt.html", "RECEIPT-PAGE");
    put(data / "hotspot-receipt.json", R"({"format": 1})");
    // Made by the master image's setup.
    fs::create_directories(web / "home");
    const fs::path site = guest.path() / "site";
    put(site / "index.html", "SITE-INDEX");
    ASSERT_EQ(run_program({"/bin/sh", "-c",
                           "cd '" + site.string() + "' && zip -q '" +
                               (data / "packages" / "site_en.zip").string() + "' index.html"})
                  .status,
              0);

    BuildOptions options;
    options.name = "Test Box";
    options.language = "fr";
    options.content.edupi = options.content.nomad = options.content.mathews =
        options.content.africatik = true;
    options.content.edupi_resources = "resources.zip";
    options.content.wikifundi_languages = {"fr", "en"};
    options.content.kalite_languages = {"fr", "en"};
    options.content.aflatoun_languages = {"fr"};
    options.disk_size = 17179869184U;
    std::ofstream(local / "extra_vars.json") << dump_extra_vars(build_extra_vars(options).first);
    // The ZIM server is not what this checks: a stand-in answers for it.
    ScratchFolder library;
    put(library.path() / "wiki_en", "ZIM-SERVER");
    testing::HttpServer zim_server(library.path());
    const int port = get_free_port();
    const nlohmann::json paths = {
        {"data_mount", data.string()},
        {"content_root", content.string()},
        {"web_root", web.string()},
        {"home_root", (web / "home").string()},
        {"php_socket", (guest.path() / "php.sock").string()},
        {"kiwix_port", zim_server.port()},
        {"http_port", port},
    };
    std::ofstream(local / "paths.json") << paths.dump();
    // The home role's pictures, without its steps that need the guest's
    // own files.
    std::ofstream(local / "move.yml")
        << "---\n- name: Move\n  hosts: all\n  gather_facts: false\n"
           "  roles:\n    - move_content\n"
           "  tasks:\n    - name: Pictures\n      include_role:\n        name: home\n"
           "        tasks_from: pictures\n";
    const auto moved =
        run_program({"/bin/sh", "-c",
                     "cd '" + local.string() +
                         "' && ansible-playbook -i hosts -e @extra_vars.json -e @paths.json "
                         "--skip-tags data-mount,zim-library move.yml"});
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    put(web / "home" / "index.html",
        generate_homepage(nullptr, options.name, options.language, options.content));

    const fs::path conf = render({options}, paths).front();
    fs::copy_file("/etc/nginx/fastcgi_params", conf / "fastcgi_params");
    std::ofstream(conf / "nginx.conf")
        << (root ? "user root;\n" : "") << "pid " << (conf / "nginx.pid").string() << ";\n"
        << "error_log " << (conf / "error.log").string() << ";\n"
        << "events {}\nhttp {\n    include /etc/nginx/mime.types;\n    access_log off;\n"
        << "    client_body_temp_path " << conf.string() << ";\n"
        << "    include " << (conf / "nginx-hotspot.conf").string() << ";\n}\n";
    std::ofstream(conf / "php-fpm.conf")
        << "[global]\nerror_log = " << (conf / "php.log").string() << "\n[hotspot]\n"
        << (root ? "user = root\n" : "") << "listen = " << paths["php_socket"].get<std::string>()
        << "\npm = static\npm.max_children = 1\n";
    SubprocessOptions quiet;
    quiet.stdout_mode = Output::discard;
    quiet.stderr_mode = Output::discard;
    // Both end their worker processes only when asked to stop, not when
    // killed: each is stopped so before it is reaped.
    struct StoppedGently {
        Subprocess& server;
        ~StoppedGently() {
            server.terminate();
            server.wait_for(std::chrono::seconds(10));
        }
    };
    Subprocess php({*php_fpm, "-F", "-n", "-R", "-y", (conf / "php-fpm.conf").string()}, quiet);
    const StoppedGently php_stop{php};
    Subprocess nginx({"/usr/sbin/nginx", "-g", "daemon off;", "-p", conf.string(), "-c",
                      (conf / "nginx.conf").string()},
                     quiet);
    const StoppedGently nginx_stop{nginx};
    const std::string fqdn = "test-box.hotspot";
    const auto fetch = [&](const std::string& url) {
        return run_program({"/usr/bin/curl", "-sL", "--max-time", "10", "--connect-to",
                            fmt::format("::127.0.0.1:{}", port), "-w", "\n%{http_code}", url});
    };
    for (int tries = 0; fetch("http://" + fqdn + "/").out.ends_with("\n000") && tries < 100;
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // PHP-FPM may listen later than nginx on a busy machine: until then the
    // PHP pages are a 502.
    for (int tries = 0; !fs::exists(paths["php_socket"].get<std::string>()) && tries < 100;
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // What each card's page must show, by its link.
    const std::map<std::string, std::string> expected = {
        {"//edupi.test-box.hotspot", "guide.pdf"},
        {"//nomad.test-box.hotspot", "NOMAD-INDEX"},
        {"//mathews.test-box.hotspot", "mathews_1.apk"},
        {"//africatik.test-box.hotspot", "AFRICATIK-INDEX"},
        {"//fr.wikifundi.test-box.hotspot", "WIKIFUNDI-FR"},
        {"//en.wikifundi.test-box.hotspot", "WIKIFUNDI-EN"},
        {"//aflatoun.test-box.hotspot/go/fr", "AFLATOUN-FR"},
        {"//khanacademy.test-box.hotspot/go/fr", "lesson.mp4"},
        {"//khanacademy.test-box.hotspot/go/en", "lesson.mp4"},
        // Package cards link to the langid: a ZIM book or a packaged site.
        {"//quarn.test-box.hotspot/wiki_en", "ZIM-SERVER"},
        {"//quarn.test-box.hotspot/site_en", "SITE-INDEX"},
    };
    std::set<std::string> card_links;
    for (const auto& card : get_cards(nullptr, options.content, options.language, fqdn)) {
        card_links.insert(card.url);
    }
    card_links.insert({"//quarn.test-box.hotspot/wiki_en", "//quarn.test-box.hotspot/site_en"});
    for (const auto& link : card_links) {
        const auto it = expected.find(link);
        ASSERT_NE(it, expected.end()) << "a card this test does not know: " << link;
        const auto page = fetch("http:" + link);
        EXPECT_TRUE(page.out.ends_with("\n200")) << link << "\n" << page.out << page.err;
        EXPECT_THAT(page.out, HasSubstr(it->second)) << link;
    }
    EXPECT_EQ(card_links.size(), expected.size());
    // The videos and the packages themselves download.
    EXPECT_THAT(fetch("http://khanacademy." + fqdn + "/videos/fr/lesson.mp4").out,
                HasSubstr("KALITE-VIDEO-fr"));
    const auto apk =
        run_program({"/usr/bin/curl", "-s", "--connect-to", fmt::format("::127.0.0.1:{}", port),
                     "-w", "\n%{content_type}", "http://nomad." + fqdn + "/nomad.apk"});
    EXPECT_EQ(apk.out, "NOMAD-APK\napplication/vnd.android.package-archive");
    // The home page links to the build receipt, whose page and document
    // are served from the data partition's root.
    const auto home = fetch("http://" + fqdn + "/");
    EXPECT_THAT(home.out, HasSubstr("href=\"//" + fqdn + "/hotspot-receipt.html\""));
    EXPECT_EQ(fetch("http://" + fqdn + "/hotspot-receipt.html").out, "RECEIPT-PAGE\n200");
    const auto receipt =
        run_program({"/usr/bin/curl", "-s", "--connect-to", fmt::format("::127.0.0.1:{}", port),
                     "-w", "\n%{content_type}", "http://" + fqdn + "/hotspot-receipt.json"});
    EXPECT_EQ(receipt.out, "{\"format\": 1}\napplication/json");
    // Every card's picture loads: an app's from the bundle, a ZIM's own from
    // the data partition, the generic one for a package without a picture.
    const auto picture = [&](const std::string& url) {
        return run_program({"/usr/bin/curl", "-s", "--connect-to",
                            fmt::format("::127.0.0.1:{}", port), "-w", "\n%{content_type}",
                            "http:" + url});
    };
    const fs::path bundle_pictures = bundle() / "roles/home/files/pictures";
    std::set<std::string> pictures;
    for (const auto& card : get_cards(nullptr, options.content, options.language, fqdn)) {
        pictures.insert(card.picture);
    }
    ASSERT_EQ(pictures.size(), 7U);
    for (const auto& url : pictures) {
        const fs::path file = bundle_pictures / fs::path(url).filename();
        EXPECT_EQ(picture(url).out, read(file) + "\nimage/svg+xml") << url;
    }
    EXPECT_EQ(picture(package_picture(fqdn, "wiki_en")).out, "\x89PNG-WIKI-EN\nimage/png");
    EXPECT_EQ(picture(package_picture(fqdn, "site_en")).out,
              read(bundle_pictures / "package.svg") + "\nimage/svg+xml");
    // A phone's connectivity probe lands on the home page.
    const auto probe = fetch("http://connectivitycheck.gstatic.com/generate_204");
    EXPECT_TRUE(probe.out.ends_with("\n200")) << probe.out;
    EXPECT_THAT(probe.out, HasSubstr("<title>Test Box</title>"));
}

}  // namespace
}  // namespace hotspot
