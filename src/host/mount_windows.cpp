// ImDisk and drive letters: the Windows host's way to the data partition.
// Chosen by platform name, so it builds (and is tested) on every host.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "host/mount.hpp"
#include "host/mount_output.hpp"
#include "process/process.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

void log_std(Logger* logger, const std::string& text) {
    if (logger != nullptr) {
        logger->std(text);
    }
}

// The installer's .inf is named relative to the working folder, which is
// put back whatever happens.
class WorkingFolder {
  public:
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path previous_;
};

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

}  // namespace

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
    if (platform() != "win32") {
        throw std::logic_error("only for windows");
    }
    const auto& tools = host_tools();
    auto used = parse_wmic_drive_letters(
        subprocess_pretty_check_call({tools.wmic, "logicaldisk", "get", "caption"}, logger).lines);
    used.merge(
        parse_net_use_letters(subprocess_pretty_check_call({tools.net, "use"}, logger).lines));
    return first_free_drive_letter(used);
}

}  // namespace hotspot
