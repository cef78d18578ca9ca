/*
 * Checks the requested sizes, fetches and unpacks the base system image, then boots it twice under
 * the emulator to turn it into a master image. Control runs from create_master_image through
 * run_in_qemu to run_for_image, and the two checked sizes travel the whole way in bytes. Errors
 * change form as they go up: the lower steps throw, run_in_qemu turns an exception into its text,
 * and create_master_image logs that text and returns 1. The two boots share one emulator, one
 * image file and one SSH host key file, and the second relies on the first having finished.
 */
#include "pipeline/master_image.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "content/archive.hpp"
#include "content/content.hpp"
#include "content/download.hpp"
#include "guest/corvelle.hpp"
#include "guest/running_instance.hpp"
#include "pipeline/corvelle_build.hpp"
#include "util/humanize.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The whole text must be digits: "8" gives 8 * ONE_GB, while "8.5" stops at the point and is
// refused, as are "", " 8" and "-8", since from_chars skips no blanks and takes no minus sign for
// an unsigned type.
std::uint64_t whole_gb(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(fmt::format("not a whole number of GB: '{}'", text));
    }
    // Tested by division before multiplying, because an unsigned product that is too large would
    // wrap around to a small, plausible size.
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

// The disk size is adjusted before the comparison, so the root partition is measured against the
// size the image will really have, not the one typed in. Equal sizes are refused too.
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
    // localtime_r fills this local struct instead of the buffer that std::localtime shares between
    // callers.
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("hotspot-master_{:%Y-%m-%d}.img", local);
}

// Needs the bundle already in place at CORVELLE_PATH, because the hosts file is copied from there.
// The package steps build on each other: the source list is replaced, the old indexes are dropped,
// new ones are fetched, and only then is ansible installed.
void run_for_image(GuestShell& machine, Logger* logger, std::uint64_t root_partition_size,
                   std::uint64_t disk_size) {
    const std::string mirror = settings().package_mirror;
    // The write goes through "sudo tee" because a plain ">" would be opened by the calling shell,
    // without root rights.
    machine.exec_cmd(
        fmt::format("echo 'deb {}/raspbian/raspbian/ buster main contrib non-free rpi' | sudo tee "
                    "/etc/apt/sources.list",
                    mirror));
    machine.exec_cmd("sudo rm /etc/apt/sources.list.d/raspi.list");
    machine.exec_cmd("sudo timedatectl --adjust-system-clock set-ntp 1");
    machine.exec_cmd("sudo rm -rf /var/lib/apt/lists/*");
    machine.exec_cmd("sudo apt-get update -y -o Acquire::BrokenProxy::=true");
    machine.exec_cmd("sudo apt-get install -y ansible");
    machine.exec_cmd("sudo mkdir --mode 0755 -p /etc/ansible");
    machine.exec_cmd(fmt::format("sudo cp {}/hosts /etc/ansible/hosts", CORVELLE_PATH));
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
    // These must be the sizes the first boot gave to expand-rootfs.sh, so that the playbook
    // variables describe the same disk.
    defaults.root_partition_size = root_partition_size;
    defaults.disk_size = disk_size;
    const auto [extra_vars, secret_keys] = build_extra_vars(defaults);
    run(machine, logger, {"master", "rename", "setup"}, extra_vars, secret_keys);
}

// Returns nothing on success. Anything derived from std::exception, from either boot or the setup
// before them, ends the run and comes back as its message.
std::optional<std::string> run_in_qemu(const fs::path& image_fpath, std::uint64_t disk_size,
                                       std::uint64_t root_size, Logger* logger,
                                       CancelEvent& cancel_event, const std::string& qemu_ram,
                                       const GuestSeams& seams) {
    try {
        logger->step("starting QEMU");
        // The guest's SSH key, remembered beside the image for both boots.
        fs::path host_key_file = image_fpath;
        // Appends to the file name itself, so "a.img" gives "a.img.hostkey"; the "/=" operator
        // would make a path below the image instead.
        host_key_file += ".hostkey";
        std::error_code ignored;
        // A key left by an earlier run under the same image name would not belong to this guest.
        // With the error code overload a missing file is no failure.
        fs::remove(host_key_file, ignored);
        const fs::path boot = seams.boot_folder.value_or(boot_folder());
        Emulator emulator(boot / "zImage", boot / "vexpress-v2p-ca15_a7.dtb", image_fpath, logger,
                          qemu_ram, true, host_key_file);
        emulator.timings = seams.timings;
        if (seams.emulator_program) {
            emulator.set_emulator_program(*seams.emulator_program);
        }

        logger->step(fmt::format("resizing QEMU image to {}", decimal(disk_size)));
        // Comes before the first boot, since the script run there is told to work with disk_size.
        emulator.resize_image(disk_size);

        const fs::path bundle = bundle_folder();
        // The first boot only repartitions: both files go to /tmp, and the script gets the root
        // and disk sizes in bytes, in that order.
        RunningInstance(emulator, cancel_event).within([&](RunningInstance& machine) {
            machine.put_file(bundle / "partition_boundaries", "/tmp/partition_boundaries");
            machine.put_file(bundle / "expand-rootfs.sh", "/tmp/expand-rootfs.sh");
            machine.exec_cmd("sudo chmod +x /tmp/expand-rootfs.sh");
            machine.exec_cmd(fmt::format("sudo /tmp/expand-rootfs.sh {} {}", root_size, disk_size));
        });

        RunningInstance(emulator, cancel_event).within([&](RunningInstance& machine) {
            logger->step("Enable SSH");
            machine.exec_cmd("sudo /bin/systemctl enable ssh");
            logger->step("Copy corvelle");
            const std::string parent = fs::path(CORVELLE_PATH).parent_path().string();
            machine.exec_cmd(fmt::format("sudo mkdir --mode 0755 -p {}", parent));
            machine.put_dir(bundle, CORVELLE_PATH);
            // Covers the parent folder as well as the bundle, since sudo created that folder for
            // root.
            machine.exec_cmd(fmt::format("sudo chown pi:pi -R {}", parent));
            logger->step("Run corvelle");
            run_for_image(machine, logger, root_size, disk_size);
        });
        fs::remove(host_key_file, ignored);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Each stage needs the result of the one before, so the first failure is logged and ends the call
// with 1.
int create_master_image(Logger* logger, const std::string& disk_gb, const std::string& root_gb,
                        const fs::path& build_folder, const std::string& qemu_ram,
                        const std::optional<std::string>& image_fname, const GuestSeams& seams,
                        CancelEvent* cancel_event) {
    MasterSizes sizes;
    try {
        sizes = master_sizes(root_gb, disk_gb);
    } catch (const std::exception& e) {
        logger->err(fmt::format("Erroneous size option: {}", e.what()));
        return 1;
    }
    logger->step(fmt::format("Starting master creation: {} ({} root)", decimal(sizes.disk_size),
                             decimal(sizes.root_size)));

    // An absolute image_fname replaces build_folder altogether, as the path "/" operator defines.
    const fs::path image_fpath = build_folder / image_fname.value_or(default_master_name());
    logger->step(fmt::format("starting with target: {}", image_fpath.string()));

    logger->step("Retrieving raspbian image file");
    // Declared outside the try block because the handler reads its url and the extraction below
    // its name. If get_content itself throws, the record is still in its initial state.
    ContentRecord raspbian;
    RequestedFile retrieved("", "");
    try {
        raspbian = get_content("raspbian_image");
        retrieved = download_content(raspbian, logger, build_folder);
    } catch (const std::exception& e) {
        // Folds a thrown error into the same object a failed download gives, so the single check
        // below reports both.
        retrieved = RequestedFile::from_failure(raspbian.url, "", std::current_exception());
    }
    if (!retrieved.successful()) {
        logger->err(fmt::format("Failed to download raspbian.\n{}", retrieved.error_message()));
        return 1;
    }
    if (retrieved.found()) {
        logger->std("Reusing already downloaded raspbian ZIP file");
    }

    logger->step("Extracting raspbian image from ZIP file");
    // The archive member is expected under the archive's own name with the ending swapped: "x.zip"
    // looks for "x.img". Other names are used unchanged.
    std::string member = raspbian.name;
    if (member.ends_with(".zip")) {
        member.replace(member.size() - 4, 4, ".img");
    }
    try {
        unzip_file(retrieved.fpath, member, build_folder, image_fpath);
    } catch (const std::exception& e) {
        logger->err(fmt::format("ERROR: unable to properly create image: {}", e.what()));
        return 1;
    }
    logger->std(fmt::format("Extraction complete: {}", image_fpath.string()));
    if (!fs::exists(image_fpath)) {
        logger->err(fmt::format("image path does not exists: {}", image_fpath.string()));
        return 1;
    }

    // Lives in this frame, so it outlasts both boots when the caller passes no event.
    CancelEvent own_cancel_event;
    if (const auto error = run_in_qemu(image_fpath, sizes.disk_size, sizes.root_size, logger,
                                       cancel_event != nullptr ? *cancel_event : own_cancel_event,
                                       qemu_ram, seams)) {
        logger->err(fmt::format("ERROR: unable to properly create image: {}", *error));
        return 1;
    }
    logger->std(fmt::format("SUCCESS! {} was built successfuly", image_fpath.string()));
    return 0;
}

}  // namespace hotspot
