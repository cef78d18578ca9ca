/*
 * Makes a master image out of a plain operating-system image. create_master_image drives the work
 * in order: it checks the sizes, obtains and unpacks the image under a temporary name, prepares
 * its first boot, hands it to run_in_qemu and renames the result. obtain_os_image and
 * unpack_os_image log their own failures, while run_in_qemu returns the error text for its caller
 * to log. The first boot runs the partition script with the two sizes; the second copies the
 * playbook bundle into the guest and calls run_for_image, which relies on that copy.
 */
#include "pipeline/master_image.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "archive/image_file.hpp"
#include "content/content.hpp"
#include "content/os_list.hpp"
#include "guest/corvelle.hpp"
#include "guest/running_instance.hpp"
#include "host/boot_partition.hpp"
#include "host/first_boot_files.hpp"
#include "pipeline/corvelle_build.hpp"
#include "pipeline/package_sources.hpp"
#include "transfer/download.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// Takes the text only if all of it is one unsigned number. from_chars accepts no leading space or
// plus sign and, for an unsigned type, no minus; it stops at the first other character, so "8.5"
// ends at the dot, short of the end of the text, and is refused.
std::uint64_t whole_gb(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(fmt::format("not a whole number of GB: '{}'", text));
    }
    // Compared by division, since the product itself would wrap around to a smaller size that
    // later checks might accept.
    if (value > UINT64_MAX / ONE_GB) {
        throw std::invalid_argument(fmt::format("size too large: {} GB", text));
    }
    return value * ONE_GB;
}

std::string decimal(std::uint64_t size) {
    return human_readable_size(static_cast<double>(size), false);
}

fs::path boot_folder() {
    return settings().data_dir / "vexpress-boot";
}

fs::path bundle_folder() {
    return settings().data_dir / "corvelle";
}

}  // namespace

// Both texts are parsed before a limit is checked, so a malformed number is reported ahead of a
// bad size. The root size is held against the adjusted disk size, the one the image gets, and not
// against the number typed.
MasterSizes master_sizes(const std::string& root_gb, const std::string& disk_gb) {
    MasterSizes sizes;
    sizes.root_size = whole_gb(root_gb);
    sizes.disk_size = get_qemu_adjusted_image_size(whole_gb(disk_gb));
    if (sizes.root_size < MIN_ROOT_SIZE) {
        throw std::invalid_argument(
            fmt::format("root partition must be at least {}", decimal(MIN_ROOT_SIZE)));
    }
    if (sizes.root_size >= sizes.disk_size) {
        throw std::invalid_argument("root partition must be smaller than disk size");
    }
    return sizes;
}

std::string default_master_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("hotspot-master_{:%Y-%m-%d}.img", local);
}

namespace {

// The Part-era buster image: its package list is replaced by the mirror's
// single line, as that image's own archive has moved away.
void point_buster_sources(GuestShell& machine, const std::string& mirror) {
    if (mirror.empty()) {
        throw QemuException(
            "The image is Raspbian buster, whose package archive has moved: set the "
            "package_mirror setting to a server that carries it under /raspbian/raspbian/");
    }
    // The pipe stands outside shell_command so that the guest's shell acts on it. tee runs under
    // sudo because a plain > redirection would be opened by the calling shell, before sudo takes
    // effect.
    machine.exec_cmd(
        shell_command(
            {"echo",
             fmt::format("deb {}/raspbian/raspbian/ buster main contrib non-free rpi", mirror)}) +
        " | " + shell_command({"sudo", "tee", "/etc/apt/sources.list"}));
    machine.exec_cmd("sudo rm /etc/apt/sources.list.d/raspi.list");
}

// Every list and deb822 file the image has, in both forms.
std::vector<std::string> source_files(GuestShell& machine) {
    std::vector<std::string> files;
    // The escaped parentheses make -type f apply to all three patterns; without them it would bind
    // to the first alone. Depth 2 reaches the files directly inside sources.list.d.
    for (const auto& line : split_lines(machine.output_of(
             "find /etc/apt -maxdepth 2 -type f \\( -path /etc/apt/sources.list -o -path "
             "'/etc/apt/sources.list.d/*.list' -o -path '/etc/apt/sources.list.d/*.sources' "
             "\\)"))) {
        if (!line.empty()) {
            files.push_back(line);
        }
    }
    return files;
}

// The mirror takes the raspbian source's server, nothing else changes.
void point_raspbian_sources(GuestShell& machine, Logger* logger, const std::string& mirror) {
    const std::string server = package_mirror_server(mirror);
    bool pointed = false;
    for (const auto& file : source_files(machine)) {
        const auto changed =
            point_raspbian_source(machine.output_of(shell_command({"cat", file})), server);
        // No raspbian address in this file, so it is neither uploaded nor counted as pointed.
        if (!changed) {
            continue;
        }
        TempFile copy(*changed, ".list", public_file_mode);
        machine.put_file(copy.path(), file);
        machine.exec_cmd(shell_command({"sudo", "chown", "root:root", file}));
        logger->std(fmt::format("{} now names the package mirror {}", file, server));
        pointed = true;
    }
    // A mirror that no source took would otherwise go unnoticed, with the guest still fetching
    // from the servers it shipped with.
    if (!pointed) {
        throw QemuException(fmt::format(
            "The package_mirror setting is {}, but the image has no raspbian package source "
            "(an address ending in /raspbian/) to point at it",
            mirror));
    }
}

// The image's own kernel packages name the kernel a card boots on a Pi;
// without any (a stand-in image) the running one is all there is.
std::string guest_kernel_version(GuestShell& machine) {
    // sort -V orders by version, so of 6.1.9 and 6.1.21 the last line is 6.1.21, where a plain
    // sort would end on 6.1.9. When the folder is empty or absent, tail prints nothing yet still
    // succeeds; "grep ." then fails on the empty input, and that failure is what lets uname -r
    // run.
    return std::string(trim(machine.output_of(
        "ls -1 /lib/modules 2>/dev/null | sort -V | tail -n 1 | grep . || uname -r")));
}

}  // namespace

void run_for_image(GuestShell& machine, Logger* logger, std::uint64_t root_partition_size,
                   std::uint64_t disk_size) {
    run_for_image(machine, logger, root_partition_size, disk_size, settings().package_mirror);
}

// Prepares the booted guest and runs the playbook in it. The bundle must already lie at
// CORVELLE_PATH, as run_in_qemu arranges, because the hosts file is copied from there. The package
// sources are changed first, since the apt-get commands further down read them.
void run_for_image(GuestShell& machine, Logger* logger, std::uint64_t root_partition_size,
                   std::uint64_t disk_size, const std::string& mirror) {
    const auto release = parse_os_release(machine.output_of("cat /etc/os-release"));
    // A missing key gives an empty string, so an image without a codename is treated like a
    // release other than buster.
    const auto field = [&](const char* key) {
        const auto it = release.find(key);
        return it == release.end() ? std::string() : it->second;
    };
    const std::string codename = field("VERSION_CODENAME");
    logger->std(fmt::format("The image's release: {}", field("PRETTY_NAME")));
    // Buster cannot go on without a mirror; for other releases an empty mirror leaves the image's
    // sources as they are.
    if (codename == "buster") {
        point_buster_sources(machine, mirror);
    } else if (!mirror.empty()) {
        point_raspbian_sources(machine, logger, mirror);
    }
    // Read before the apt-get commands, so a kernel they might bring in cannot change the answer.
    const std::string kernel_version = guest_kernel_version(machine);
    // apt refuses release files dated ahead of the clock, so network time is switched on before
    // the update.
    machine.exec_cmd("sudo timedatectl --adjust-system-clock set-ntp 1");
    machine.exec_cmd("sudo rm -rf /var/lib/apt/lists/*");
    machine.exec_cmd("sudo apt-get update -y -o Acquire::BrokenProxy::=true");
    machine.exec_cmd("sudo apt-get install -y ansible");
    machine.exec_cmd("sudo mkdir --mode 0755 -p /etc/ansible");
    machine.exec_cmd(shell_command(
        {"sudo", "cp", fmt::format("{}/hosts", CORVELLE_PATH), "/etc/ansible/hosts"}));
    machine.exec_cmd("sudo mkdir --mode 0755 -p /etc/ansible/facts.d");
    machine.exec_cmd("sudo mkdir --mode 0755 -p /var/www/home/");

    BuildOptions defaults;
    defaults.name = "default";
    defaults.timezone = "UTC";
    defaults.language = "en";
    defaults.language_name = "English";
    ContentChoice& content = defaults.content;
    content.edupi = content.nomad = content.mathews = content.africatik = true;
    content.wikifundi_languages = {"en", "fr", "es"};
    content.aflatoun_languages = {"en", "fr"};
    content.kalite_languages = {"en", "fr", "es"};
    defaults.root_partition_size = root_partition_size;
    defaults.disk_size = disk_size;
    // build_extra_vars sees only the options, so the kernel version read from the guest is added
    // to its result afterwards.
    auto [extra_vars, secret_keys] = build_extra_vars(defaults);
    extra_vars["kernel_version"] = kernel_version;
    run(machine, logger, {"master", "rename", "setup"}, extra_vars, secret_keys);
}

// Boots the same image twice. Whatever is thrown as a std::exception, from the resizing to the
// playbook run, becomes the returned text, so the caller has a single result to test. The image is
// changed in place, and a failure can leave it half done for the caller to rename.
std::optional<std::string> run_in_qemu(const fs::path& image_fpath, std::uint64_t disk_size,
                                       std::uint64_t root_size, Logger* logger,
                                       CancelEvent& cancel_event, const std::string& qemu_ram,
                                       const GuestSeams& seams, bool ssh_by_itself) {
    try {
        logger->step("starting QEMU");
        // The guest's SSH key, remembered beside the image for both boots.
        fs::path host_key_file = image_fpath;
        host_key_file += ".hostkey";
        std::error_code ignored;
        // A key left by an earlier attempt belongs to another guest and would not fit the one
        // about to boot. Having no such file is normal, so the error is dropped.
        fs::remove(host_key_file, ignored);
        const fs::path boot = seams.boot_folder.value_or(boot_folder());
        Emulator emulator(boot / "zImage", boot / "vexpress-v2p-ca15_a7.dtb", image_fpath, logger,
                          qemu_ram, true, host_key_file);
        emulator.timings = seams.timings;
        emulator.set_ssh_by_itself(ssh_by_itself);
        if (seams.emulator_program) {
            emulator.set_emulator_program(*seams.emulator_program);
        }

        logger->step(fmt::format("resizing QEMU image to {}", decimal(disk_size)));
        // Done before the first boot, whose script is given this same disk size.
        emulator.resize_image(disk_size);

        const fs::path bundle = bundle_folder();
        // The machine is a temporary that ends with this statement, so the second boot below gets
        // a RunningInstance of its own on the same emulator settings.
        RunningInstance(emulator, cancel_event).within([&](RunningInstance& machine) {
            machine.put_file(bundle / "partition_boundaries", "/tmp/partition_boundaries");
            machine.put_file(bundle / "expand-rootfs.sh", "/tmp/expand-rootfs.sh");
            machine.exec_cmd("sudo chmod +x /tmp/expand-rootfs.sh");
            machine.exec_cmd(shell_command({"sudo", "/tmp/expand-rootfs.sh",
                                            std::to_string(root_size), std::to_string(disk_size)}));
        });

        RunningInstance(emulator, cancel_event).within([&](RunningInstance& machine) {
            logger->step("Enable SSH");
            machine.exec_cmd("sudo /bin/systemctl enable ssh");
            logger->step("Copy corvelle");
            const std::string parent = fs::path(CORVELLE_PATH).parent_path().string();
            machine.exec_cmd(shell_command({"sudo", "mkdir", "--mode", "0755", "-p", parent}));
            machine.put_dir(bundle, CORVELLE_PATH);
            // Runs after the copy so that -R reaches the bundle's files too.
            machine.exec_cmd(shell_command(
                {"sudo", "chown", machine.login() + ":" + machine.login(), "-R", parent}));
            logger->step("Run corvelle");
            run_for_image(machine, logger, root_size, disk_size);
        });
        fs::remove(host_key_file, ignored);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

namespace {

// The operating-system image file, and the SHA-256 of the image it holds
// where one is published.
struct OsImageFile {
    fs::path fpath;
    // Empty for a file given on disk: a .sha256 beside it covers the file itself, not the image
    // inside.
    std::optional<std::string> extract_sha256;
};

// A file given on disk; nothing when it cannot be used (the error is logged).
// A ".sha256" file beside it, as downloads come with, is checked.
std::optional<OsImageFile> given_os_image(Logger* logger, const fs::path& file) {
    logger->step(fmt::format("Using the operating-system image {}", file.string()));
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        logger->err(fmt::format("Failed to read the operating-system image {}: {}", file.string(),
                                fs::exists(file, error) ? "not a file" : "no such file"));
        return std::nullopt;
    }
    if (!is_image_file(file.filename().string())) {
        logger->err(not_an_image_message(file));
        return std::nullopt;
    }
    fs::path sums = file;
    sums += ".sha256";
    if (fs::is_regular_file(sums, error)) {
        std::ifstream in(sums);
        const auto line = checksum_line(std::string(std::istreambuf_iterator<char>(in), {}));
        const std::string name = file.filename().string();
        // The name must match exactly, so a renamed image needs its .sha256 line changed as well.
        // Testing it before get_checksum spares hashing a large file for nothing.
        if (!line || line->second != name) {
            logger->err(fmt::format("{} is no checksum of {}: it should read \"SHA-256  {}\"",
                                    sums.string(), name, name));
            return std::nullopt;
        }
        const std::string actual = get_checksum(file);
        if (line->first != actual) {
            logger->err(fmt::format("{} does not match {}: its SHA-256 is {}, {} gives {}",
                                    file.string(), sums.string(), actual, sums.filename().string(),
                                    line->first));
            return std::nullopt;
        }
        logger->std(fmt::format("{} matches {}", name, sums.string()));
    }
    // Made absolute so that later steps do not depend on the current folder.
    return OsImageFile{fs::absolute(file), std::nullopt};
}

// The operating-system image file, downloaded into the cache or given;
// nothing when it cannot be had (the error is logged).
std::optional<OsImageFile> obtain_os_image(Logger* logger, const fs::path& build_folder,
                                           const MasterSource& source) {
    if (source.file) {
        return given_os_image(logger, *source.file);
    }
    logger->step("Retrieving raspbian image file");
    ContentRecord raspbian;
    RequestedFile retrieved("", "");
    try {
        // Its address and checksums, when the content list has none, from
        // Raspberry Pi's list of images.
        raspbian =
            resolve_os_image(get_content("raspbian_image"), settings().os_list_url, source.os_name);
        logger->std(fmt::format("The operating-system image: {}", raspbian.url));
        retrieved = download_content(raspbian, logger, build_folder);
    } catch (const std::exception& e) {
        // Turns a thrown error into the same kind of result as a failed download, so the one check
        // below reports both.
        retrieved = RequestedFile::from_failure(raspbian.url, "", std::current_exception());
    }
    if (!retrieved.successful()) {
        logger->err(fmt::format("Failed to download raspbian.\n{}", retrieved.error_message()));
        return std::nullopt;
    }
    if (retrieved.found()) {
        // A ZIP keeps the words; another form is named as it is.
        logger->std(
            image_form(raspbian.name) == ImageForm::zip
                ? std::string("Reusing already downloaded raspbian ZIP file")
                : fmt::format("Reusing already downloaded raspbian image file {}", raspbian.name));
    }
    return OsImageFile{retrieved.fpath, raspbian.extract_sha256};
}

bool unpack_os_image(Logger* logger, const OsImageFile& archive, const fs::path& image_fpath) {
    const std::string name = archive.fpath.filename().string();
    const auto form = image_form(name);
    if (form == ImageForm::zip) {
        logger->step("Extracting raspbian image from ZIP file");
    } else if (form == ImageForm::xz) {
        logger->step("Extracting raspbian image from its .xz file");
    } else {
        logger->step("Copying raspbian image");
    }
    try {
        // The member name is worked out for a ZIP only; the other forms pass an empty one. The
        // hash, where one is known, is that of the extracted image and not of the archive.
        extract_image(archive.fpath, image_fpath,
                      form == ImageForm::zip ? image_member_name(name) : "",
                      archive.extract_sha256);
    } catch (const std::exception& e) {
        logger->err(fmt::format("ERROR: unable to properly create image: {}", e.what()));
        return false;
    }
    logger->std(fmt::format("Extraction complete: {}", image_fpath.string()));
    if (!fs::exists(image_fpath)) {
        logger->err(fmt::format("image path does not exists: {}", image_fpath.string()));
        return false;
    }
    return true;
}

// Current images make the guest account and turn SSH on at their first boot
// from files in their boot partition; an image of the old layout (its boot
// partition labelled "boot") is reached by a console login, as before.
// Whether SSH then comes by itself; throws when the image has no FAT boot
// partition.
bool prepare_first_boot(Logger* logger, const fs::path& image_fpath) {
    if (boot_partition_label(image_fpath) == "boot") {
        logger->std("The image has the old layout: SSH is started on its console");
        return false;
    }
    // The caller passes the answer on to run_in_qemu as ssh_by_itself, so true is returned only
    // after the files have been written; a failure to write them leaves by exception instead.
    write_first_boot_files(image_fpath, settings().guest_user, settings().guest_password, logger);
    return true;
}

// "NAME.img" → "NAME.BUILDING.img" or "NAME.ERROR.img", as builds name theirs.
fs::path with_state(const fs::path& image_fpath, const char* state) {
    fs::path stem = image_fpath.filename();
    std::string name = stem.string();
    // A name without ".img" is kept whole and the result still gets the ending: "base" gives
    // "base.BUILDING.img". The folder stays the same, so later renames move nothing between disks.
    if (name.ends_with(".img")) {
        name.resize(name.size() - 4);
    }
    return image_fpath.parent_path() / fmt::format("{}.{}.img", name, state);
}

}  // namespace

// The sizes come first, before a file is touched. A failure up to the unpacking returns at once;
// from prepare_first_boot on, the working image is moved to its ERROR name so that it can be
// examined.
int create_master_image(Logger* logger, const std::string& disk_gb, const std::string& root_gb,
                        const fs::path& build_folder, const std::string& qemu_ram,
                        const std::optional<std::string>& image_fname, const GuestSeams& seams,
                        CancelEvent* cancel_event, const MasterSource& source) {
    MasterSizes sizes;
    try {
        sizes = master_sizes(root_gb, disk_gb);
    } catch (const std::exception& e) {
        logger->err(fmt::format("Erroneous size option: {}", e.what()));
        return 1;
    }
    logger->step(fmt::format("Starting master creation: {} ({} root)", decimal(sizes.disk_size),
                             decimal(sizes.root_size)));

    const fs::path image_fpath = build_folder / image_fname.value_or(default_master_name());
    logger->step(fmt::format("starting with target: {}", image_fpath.string()));
    // Under its final name only once it is a master.
    const fs::path building = with_state(image_fpath, "BUILDING");
    const fs::path failed = with_state(image_fpath, "ERROR");
    std::error_code ignored;
    // Clears a working image left by an interrupted run. Usually there is none, so the error is
    // dropped.
    fs::remove(building, ignored);

    const auto archive = obtain_os_image(logger, build_folder, source);
    // No message here, as both helpers have already logged the reason.
    if (!archive || !unpack_os_image(logger, *archive, building)) {
        return 1;
    }

    bool ssh_by_itself = false;
    try {
        ssh_by_itself = prepare_first_boot(logger, building);
    } catch (const std::exception& e) {
        // A rename that fails is ignored, so that the cause held in e is what gets reported.
        fs::rename(building, failed, ignored);
        logger->err(fmt::format("ERROR: unable to properly create image: {}", e.what()));
        return 1;
    }

    // Declared in this scope so that it outlives run_in_qemu, which takes it by reference when the
    // caller gives no event.
    CancelEvent own_cancel_event;
    if (const auto error = run_in_qemu(building, sizes.disk_size, sizes.root_size, logger,
                                       cancel_event != nullptr ? *cancel_event : own_cancel_event,
                                       qemu_ram, seams, ssh_by_itself)) {
        fs::rename(building, failed, ignored);
        logger->err(fmt::format("ERROR: unable to properly create image: {}", *error));
        logger->std(fmt::format("The unfinished image is kept as {}", failed.string()));
        return 1;
    }
    // Up to this line an earlier image of the same name is untouched; the rename then puts the new
    // one in its place without copying.
    fs::rename(building, image_fpath);
    logger->std(fmt::format("SUCCESS! {} was built successfuly", image_fpath.string()));
    return 0;
}

}  // namespace hotspot
