// ImDisk and drive letters: the Windows host's way to the data partition.
// Picked by data_partition_access(), so it builds (and is tested) on every
// host.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The installer's .inf is named relative to the working folder, which is
// put back whatever happens.
class WorkingFolder {
  public:
    // The old folder is read before the change, because previous_ is initialised ahead of the
    // constructor body. If the change throws, no object exists, its destructor does not run, and
    // the process stays where it was. The working folder belongs to the whole process, so every
    // thread sees the switch while this object lives.
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() {
        // The error_code overload does not throw for a folder that has gone; an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path previous_;
};

// Gives the installer's exit status, with 1 standing for a rundll32 that could not be started, so
// install_imdisk() has one test for both. The folder change sits outside the try: a missing
// installer folder raises from here instead.
int run_driver_installer(Logger* logger) {
    const auto& tools = host_tools();
    WorkingFolder in_installer(tools.imdisk_installer);
    try {
        return subprocess_pretty_call({tools.rundll32, "setupapi.dll,InstallHinfSection",
                                       "DefaultInstall", "132", ".\\imdisk.inf"},
                                      logger)
            .status;
    } catch (const std::system_error&) {
        return 1;  // rundll32 could not be started
    }
}

Command imdisk_attach(const fs::path& image, const std::string& letter, bool format) {
    Command cmd{
        host_tools().imdisk, "-a", "-f", image.string(), "-o", "rw", "-t", "file", "-v", "3"};
    if (format) {
        // The whole format request is one argument after -p; split at its blanks, imdisk would
        // read the pieces as options of its own.
        cmd.insert(cmd.end(), {"-p", fmt::format("/fs:exfat /V:{} /q /y", mount_ways::label())});
    }
    cmd.insert(cmd.end(), {"-m", letter});
    return cmd;
}

}  // namespace

namespace mount_ways {
namespace {

// The "device" of this way is a drive letter with its colon, such as "E:". The partition range
// goes unused, since the command from imdisk_attach() carries no offset.
class WindowsAccess final : public DataPartitionAccess {
  public:
    std::string attach(const fs::path& image, Logger* logger,
                       const std::optional<PartitionRange>& /*range*/) override {
        // Only reserves a letter and registers its undo; no disk is attached yet. format() and
        // mount() call this first and then run imdisk_attach() on the letter, so an interrupt
        // during that command already finds its undo.
        require_image(image);
        install_imdisk(logger);
        const auto letter = get_avail_drive_letter(logger);
        if (!letter) {
            throw std::runtime_error("No free drive letter for the data partition");
        }
        // The path and the letter are copied into the undo, which can run long after this call's
        // locals are gone.
        const std::string imdisk = host_tools().imdisk;
        undo_on_interrupt(*letter, std::nullopt, [imdisk, device = *letter] {
            subprocess_pretty_call({imdisk, "-D", "-m", device}, nullptr);
        });
        return *letter;
    }

    void format(const fs::path& image, Logger* logger,
                const std::optional<PartitionRange>& range) override {
        // Outside run_then_always(), because a failed attach() has no letter to release. Once
        // there is one, it is released whether or not formatting succeeds.
        const std::string letter = attach(image, logger, range);
        run_then_always(
            logger,
            [&] { subprocess_pretty_check_call(imdisk_attach(image, letter, true), logger); },
            {[&] { release(letter, logger); }});
    }

    MountedPartition mount(const fs::path& image, Logger* logger,
                           const std::optional<PartitionRange>& range) override {
        const std::string letter = attach(image, logger, range);
        subprocess_pretty_check_call(imdisk_attach(image, letter, false), logger);
        // For the letter "E:" this gives the root folder "E:\" and the device "E:", which
        // release() later needs.
        return {letter + "\\", letter};
    }

    // The drive letter is the mount point: nothing to remove.
    void unmount(const std::optional<std::string>& /*mount_point*/, const std::string& device,
                 Logger* logger) override {
        release(device, logger);
    }

    void release(const std::string& device, Logger* logger) override {
        // The undo is dropped first, so that a later interrupt does not detach a letter that may
        // by then belong to another disk. The exit status of the detach is not checked.
        restorations::remove(restoration_key(device));
        subprocess_pretty_call({host_tools().imdisk, "-D", "-m", device}, logger);
    }

    void prepare(Logger* logger) override { install_imdisk(logger); }

    std::optional<std::string> guess_next_device(Logger* /*logger*/) override {
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<DataPartitionAccess> windows_access() {
    return std::make_unique<WindowsAccess>();
}

}  // namespace mount_ways

// Does nothing when the tool is present, unless `force` asks for a new installation. Otherwise it
// runs the driver installer, starts the services and checks for the tool again, raising
// std::runtime_error at the first of these stages that fails.
void install_imdisk(Logger* logger, bool force) {
    const auto& tools = host_tools();
    log_std(logger, "Looking for " + tools.imdisk);
    if (fs::exists(tools.imdisk) && !force) {
        log_std(logger, "ImDisk already present.");
        return;
    }
    log_std(logger, "Imdisk IS NOT present. Installing...");
    if (run_driver_installer(logger) != 0) {
        throw std::runtime_error(
            "Unable to install ImDisk driver. Please install manually from the File menu.");
    }

    std::string failed;
    // Every service is tried even after one failed, so the message names them all, for example
    // "imdsksvc imdisk".
    for (const char* service : {"imdsksvc", "awealloc", "imdisk"}) {
        if (subprocess_pretty_call({tools.net, "start", service}, logger).status != 0) {
            failed += failed.empty() ? service : std::string(" ") + service;
        }
    }
    if (!failed.empty()) {
        throw std::runtime_error(fmt::format(
            "ImDisk installed but some service/driver failed to start:  {}.\nPlease install "
            "manually from the File menu.",
            failed));
    }
    // A zero exit status and started services do not prove that the program file itself arrived.
    if (!fs::exists(tools.imdisk)) {
        throw std::runtime_error("ImDisk is still missing after its installation: " + tools.imdisk);
    }
}

void open_explorer_for_imdisk(Logger* logger) {
    const auto& tools = host_tools();
    std::string installer = (tools.imdisk_installer / "install.cmd").lexically_normal().string();
    // Explorer only understands backslashes.
    std::replace(installer.begin(), installer.end(), '/', '\\');
    subprocess_external({tools.explorer, "/select,", installer}, logger);
}

std::optional<std::string> get_avail_drive_letter(Logger* logger) {
    if (platform() != Platform::on_win32) {
        throw std::logic_error("only for windows");
    }
    const auto& tools = host_tools();
    // Two listings are needed: a remembered network connection holds its letter without being a
    // disk. With C and D from wmic and Z from net use, the result is "E:".
    auto used = parse_wmic_drive_letters(
        subprocess_pretty_check_call({tools.wmic, "logicaldisk", "get", "caption"}, logger).lines);
    used.merge(
        parse_net_use_letters(subprocess_pretty_check_call({tools.net, "use"}, logger).lines));
    return first_free_drive_letter(used);
}

}  // namespace hotspot
