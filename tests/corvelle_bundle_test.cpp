// The playbook bundle checked with the real Ansible tools of this machine,
// and its partition helper checked against the host's own computation.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "backend/corvelle.hpp"
#include "backend/homepage.hpp"
#include "backend/mount.hpp"
#include "data.hpp"
#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/progress.hpp"
#include "util/rules.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_program;
using testing::ScratchFolder;

// Runs the playbook bundle through real command line tools and compares what they print or write
// with values this program computes itself. Checks that need Ansible, disk tools, nginx or dnsmasq
// are skipped where those are missing, while the partition arithmetic needs only /bin/sh. Checks
// that add files to the bundle work on a copy in a scratch folder. The template checks share one
// fixture: it writes a small playbook, render() turns build options into variable files and runs
// that playbook once, and the tests read the results back.
fs::path bundle() {
    return settings().corvelle_path;
}

// The shell is needed because `command -v` is a shell builtin; it exits with 0 only when the name
// is found. The name goes into the command unquoted, so callers pass plain program names.
bool have_program(const std::string& name) {
    return run_program({"/bin/sh", "-c", "command -v " + name}).status == 0;
}

// "role : name" for every task of a role's tasks/main.yml, in order.
std::vector<std::string> role_tasks(const std::string& role) {
    // A role without this file gives a stream that fails at the first getline, so the result is an
    // empty list and no error; the caller has to check for that.
    std::ifstream in(bundle() / "roles" / role / "tasks" / "main.yml");
    std::vector<std::string> names;
    // Only a `- name:` at the very start of a line counts, so an indented task inside a block is
    // not listed. The lazy first group leaves a trailing lint marker to the second one: `- name:
    // Copy files  # noqa x` gives `Copy files`.
    static const std::regex task(R"(^- name: (.*?)(\s+# noqa.*)?$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, task)) {
            names.push_back(role + " : " + match[1].str());
        }
    }
    return names;
}

TEST(CorvelleBundle, PassesSyntaxCheckAndLint) {
    if (!have_program("ansible-playbook") || !have_program("ansible-lint")) {
        GTEST_SKIP() << "ansible-playbook or ansible-lint is not installed";
    }
    // The inventory, the playbook and the lint configuration are named relative to the bundle, so
    // both commands must start inside it.
    const std::string cd = "cd '" + bundle().string() + "' && ";

    const auto syntax =
        run_program({"/bin/sh", "-c", cd + "ansible-playbook --syntax-check -i hosts main.yml"});
    EXPECT_EQ(syntax.status, 0) << syntax.out << syntax.err;

    // --offline keeps the linter from fetching roles or collections, so the result does not depend
    // on a network. Colour is turned off to keep escape codes out of the failure message.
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
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // playbook command starts.
    std::ofstream(local / "extra_vars.json") << dump_extra_vars(build_extra_vars(options).first);

    // Each pair holds the tags asked for and the roles expected to answer, in the order they run.
    // The two can differ: the reconfigure tag also brings in the home role, and the tag
    // move-content belongs to the role folder move_content.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> phases = {
        {{"resize"}, {"resize"}},
        {{"rename", "reconfigure"}, {"rename", "reconfigure", "home"}},
        {{"move-content", "seal"}, {"move_content", "seal"}},
        {{"master", "rename", "setup"}, {"master", "rename", "setup"}},
    };
    for (const auto& [tags, roles] : phases) {
        std::string command = list_tasks_command(tags);
        // The search starts again from the beginning after each replacement, so the loop ends only
        // as long as the scratch path does not itself contain CORVELLE_PATH.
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
            // An unreadable role file would silently shorten the expected list, so an empty role
            // is reported by its name.
            EXPECT_FALSE(tasks.empty()) << role;
            expected.insert(expected.end(), tasks.begin(), tasks.end());
        }
        EXPECT_EQ(*names, expected) << line;
    }
}

TEST(CorvelleBundle, PartitionHelperAgreesWithTheHost) {
    const std::string helper = (bundle() / "partition_boundaries").string();
    // The last pair is the tightest that fits: the root takes 128 sectors, the data partition
    // starts at sector 129, and the disk's 8321 sectors leave exactly 8192, which is 4 MiB. The
    // root of 1000 bytes is not a whole number of sectors, so both sides must round it alike.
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
        // The helper counts in sectors of 512 bytes and the host in bytes.
        EXPECT_EQ(got["data_start"].get<std::uint64_t>() * 512, range.offset) << root;
        EXPECT_EQ(got["data_sectors"].get<std::uint64_t>(), range.size / 512) << root;
        EXPECT_EQ(got["root_end"].get<std::uint64_t>() + 1, got["data_start"].get<std::uint64_t>());
    }

    // The disk is 4 MiB larger than the root, yet one sector too small: the data partition would
    // start at sector 13671876 of 13680067, which leaves 8191 sectors where 8192 are needed. Both
    // sides must refuse it.
    const auto no_room = run_program({"/bin/sh", helper, "7000000000", "7004194304"});
    EXPECT_EQ(no_room.status, 1);
    EXPECT_THROW(get_start_offset(7000000000U, 7004194304U), std::invalid_argument);
    EXPECT_THAT(no_room.err, HasSubstr("no room for a data partition"));

    const auto plain = run_program({"/bin/sh", helper, "6442450944", "8589934592"});
    // 6442450944 / 512 = 12582912 is the last root sector. From 12582913 to the disk's end at
    // 16777216 there are 4194303 sectors, of which 511 whole blocks of 8192 are used: 4186112.
    EXPECT_EQ(plain.out, "root_end=12582912\ndata_start=12582913\ndata_sectors=4186112\n");
}

// The master creation's repartitioning, on a loop device laid out as a
// Raspbian card. The guest grows its mounted root file system on line, which
// this sandbox forbids (no CAP_SYS_RESOURCE): here it is grown unmounted.
TEST(CorvelleBundle, ExpandRootfsRepartitionsAndGrowsTheRootFileSystem) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    for (const char* tool : {"sfdisk", "partx", "resize2fs", "mkfs.ext4", "blockdev"}) {
        if (!have_program(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    // The root size is measured from the start of the disk, not from the start of the root
    // partition, so the 8 MiB in front of that partition are part of the 48.
    constexpr std::uint64_t kRoot = 50331648;  // 48 MiB
    constexpr std::uint64_t kDisk = 67108864;  // 64 MiB
    ScratchFolder folder;
    const fs::path image = folder.path() / "card.img";
    // The order matters: the image must exist before it is attached, and the second partition has
    // no device to format until the table is written.
    testing::make_sparse_file(image, kDisk);
    testing::LoopDevice loop(image);
    testing::partition(loop.path(), "8192,8192,c\n16384,16384,83\n");
    testing::run_checked({"mkfs.ext4", "-q", loop.partition_path(2)});
    // The script takes the same root and disk sizes as the helper; the variable points it to the
    // loop device.
    const auto run = run_program({"/bin/sh", (bundle() / "expand-rootfs.sh").string(),
                                  std::to_string(kRoot), std::to_string(kDisk)},
                                 {{"HOTSPOT_SD_DEVICE", loop.path()}});

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("root file system grown"));
    const auto table =
        nlohmann::json::parse(run_program({"/usr/sbin/sfdisk", "--json", loop.path()})
                                  .out)["partitiontable"]["partitions"];
    ASSERT_EQ(table.size(), 3U);
    const PartitionRange data = get_start_offset(kRoot, kDisk);
    // The JSON list counts from 0, so table[1] is partition 2. Its start must stay at 16384,
    // because the existing file system begins there; only its end may move, up to the sector where
    // the data partition starts.
    EXPECT_EQ(table[1]["start"], 16384);
    EXPECT_EQ(table[1]["start"].get<std::uint64_t>() + table[1]["size"].get<std::uint64_t>(),
              data.offset / 512);
    EXPECT_EQ(table[2]["start"].get<std::uint64_t>() * 512, data.offset);
    EXPECT_EQ(table[2]["size"].get<std::uint64_t>(), data.size / 512);
    const fs::path root = folder.path() / "root";
    // Declared after the loop device and the folder, so it is destroyed before them and the file
    // system is unmounted first.
    testing::Mount mounted(loop.partition_path(2), root);
    struct statvfs fs_stat {};
    ASSERT_EQ(::statvfs(root.c_str(), &fs_stat), 0);
    // The grown partition spans sectors 16384 to 98304, about 40 MiB, but ext4 leaves its own
    // overhead out of f_blocks, hence the lower bound of 30. A file system still at its first 8
    // MiB would fail.
    EXPECT_GT(fs_stat.f_blocks * fs_stat.f_frsize, 30U * 1048576U);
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
        // The outer loop uses n because this task's own loop already takes item. basename drops
        // the role's path, which works as long as the listed file names differ. The template
        // module does not create the target folder, so render() makes it first.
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
)";
    }

    // The folders of the rendered files, one per option set.
    std::vector<fs::path> render(const std::vector<BuildOptions>& option_sets) {
        const fs::path out = guest.path() / "out";
        std::vector<fs::path> folders;
        for (std::size_t n = 0; n < option_sets.size(); ++n) {
            std::ofstream(local / fmt::format("vars_{}.json", n))
                << dump_extra_vars(build_extra_vars(option_sets[n]).first);
            folders.push_back(out / std::to_string(n));
            fs::create_directories(folders.back());
        }
        // Values given as key=value arrive as strings, which is why the playbook passes count
        // through the int filter.
        const auto rendered = run_program(
            {"/bin/sh", "-c",
             fmt::format("cd '{}' && ansible-playbook -i hosts -e out='{}' -e count={} render.yml",
                         local.string(), out.string(), option_sets.size())});
        // A fatal assertion cannot be used in a function that returns a value, so after a failed
        // run the callers still get the folders and fail on the missing files.
        EXPECT_EQ(rendered.status, 0) << rendered.out << rendered.err;
        return folders;
    }

    static std::string read(const fs::path& file) {
        // A missing file reads as an empty string, so a check that some text is absent proves
        // nothing unless another check on the same file expects text.
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ScratchFolder guest;
    // Initialised from guest, so it must stay declared after it.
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
    const auto folders = render(option_sets);
    for (std::size_t n = 0; n < wifi_pwds.size(); ++n) {
        const std::string& wifi_pwd = wifi_pwds[n];
        const fs::path& out = folders[n];
        const std::string hostapd = read(out / "hostapd.conf");
        // The newlines on both sides make this a whole-line match, so a longer value or a key that
        // merely ends in ssid does not pass. The network name keeps its capitals, space and
        // underscore; host names do not.
        EXPECT_THAT(hostapd, HasSubstr("\nssid=My Box_One\n"));
        if (wifi_pwd.empty()) {
            EXPECT_THAT(hostapd, HasSubstr("\nwpa=0\n"));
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
        // This server name is a regular expression, so the dots and hyphens of the host name
        // appear escaped.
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
    ASSERT_EQ(longest.size(), 64U);
    ASSERT_TRUE(is_valid_project_name(longest));
    // Edge cases of the rules: a leading hyphen, names of only spaces or only a hyphen, which hold
    // nothing usable in a host name, and 64 letters without a break.
    const std::vector<std::string> names = {
        "Box", longest, "-leading dash", "   ", "-", std::string(64, 'x'), "a b-c 9",
    };
    // One character, or a first and a last one with up to 61 between them: 63 at most, with no
    // hyphen at either end. A name of 64 letters therefore has to be shortened.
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
        // The network name may be cut but not altered: 64 times x may become at most 32 times x.
        EXPECT_TRUE(name.starts_with(ssid[1].str())) << name;

        const std::string hostname = get_domain(name);
        EXPECT_TRUE(std::regex_match(hostname, label)) << name << " -> " << hostname;

        const auto dnsmasq = run_program(
            {"/usr/sbin/dnsmasq", "--test", "--conf-file=" + (out / "dnsmasq.conf").string()});
        EXPECT_EQ(dnsmasq.status, 0) << name << "\n" << dnsmasq.out << dnsmasq.err;

        // nginx resolves a relative include against the folder of its main configuration, so the
        // file has to lie beside nginx.conf.
        fs::copy_file("/etc/nginx/fastcgi_params", out / "fastcgi_params");
        // The rendered file holds server blocks only, so this wrapper supplies the events and http
        // sections. The pid and log paths point into the output folder because nginx -t opens them
        // even though it serves nothing.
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

}  // namespace
}  // namespace hotspot
