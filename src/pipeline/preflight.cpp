/*
 * Finds out, before a build starts, which files and programs it lacks, and words a remedy for
 * each. master_image_needs or build_needs gathers the paths, missing_for_build tests them, and
 * missing_text turns the findings into one message. The remedies depend on whether the data folder
 * sits in a development tree, which is decided once and passed to both checks.
 */
#include "pipeline/preflight.hpp"

#include <fmt/format.h>

#include <system_error>

#include "guest/qemu.hpp"
#include "host/mount.hpp"
#include "transfer/download.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// A file the emulator can load: a leftover empty one is as good as none.
bool is_loadable(const fs::path& file) {
    std::error_code ec;
    // On an error file_size returns the largest possible value, which would pass as more than
    // zero; the final test of ec rules that out.
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

// The top of the development tree whose data folder this is; empty for an
// installed data folder.
fs::path development_tree(const fs::path& data_dir) {
    // The tree is recognised by its kernel build script, looked for beside the data folder: for
    // tree/data that is tree/scripts/build-vexpress-kernel.
    const fs::path top = data_dir.parent_path();
    std::error_code ec;
    return fs::exists(top / "scripts" / "build-vexpress-kernel", ec) ? top : fs::path();
}

// Adds at most one entry, even when both files are missing, since the same remedy brings both.
void check_kernel(const BuildNeeds& needs, const fs::path& tree, std::vector<Missing>& missing) {
    const bool kernel = is_loadable(needs.kernel);
    const bool dtb = is_loadable(needs.dtb);
    if (kernel && dtb) {
        return;
    }
    const std::string what =
        !kernel && !dtb ? fmt::format("The guest kernel and its device tree are missing ({}, {})",
                                      needs.kernel.string(), needs.dtb.string())
        : !kernel
            ? fmt::format("The guest kernel is missing ({})", needs.kernel.string())
            : fmt::format("The guest kernel's device tree is missing ({})", needs.dtb.string());
    // With both present already handled above, unequal flags mean exactly one file is missing;
    // equal ones mean both are.
    const char* them = kernel != dtb ? "it" : "them";
    if (!tree.empty()) {
        missing.push_back(
            {what, fmt::format("make {} with {} (about 25 minutes), or install a package that "
                               "carries {}",
                               them, (tree / "scripts" / "build-vexpress-kernel").string(), them)});
        return;
    }
    missing.push_back(
        {what, fmt::format("the installed package should carry {}: install one made with the "
                           "guest kernel, or set QUARN_HOTSPOT_DATA_DIR to a data folder that "
                           "holds {} (a development tree's data/, after "
                           "scripts/build-vexpress-kernel)",
                           them, them)});
}

struct Program {
    // Points into the caller's BuildNeeds, which must outlive the table.
    const fs::path* path;
    const char* what;
    const char* package;  // Debian's
};

void check_programs(const BuildNeeds& needs, const fs::path& tree, std::vector<Missing>& missing) {
    const Program programs[] = {
        {&needs.emulator, "The emulator", "qemu-system-arm"},
        {&needs.image_tool, "qemu-img", "qemu-utils"},
        {&needs.downloader, "The downloader aria2c", "aria2"},
        {&needs.boot_files, "mcopy, which writes the image's first-boot files,", "mtools"},
    };
    for (const auto& program : programs) {
        // An empty path means the program is not needed and is skipped, which is how build_needs
        // drops the mcopy check.
        if (program.path->empty() || is_runnable(*program.path)) {
            continue;
        }
        const std::string what =
            fmt::format("{} is missing ({})", program.what, program.path->string());
        // The remedy follows the surroundings: the setup script in a development tree, a package
        // on an installed Linux system, a new installation elsewhere.
        if (!tree.empty()) {
            missing.push_back(
                {what, fmt::format("run {}, which links the data folder to this system's programs "
                                   "(and installs the {} package)",
                                   (tree / "scripts" / "setup").string(), program.package)});
        } else if (platform() == Platform::on_linux) {
            missing.push_back({what, fmt::format("install the {} package", program.package)});
        } else {
            missing.push_back({what, "install Quarn Hotspot again: it ships this program"});
        }
    }
}

}  // namespace

// Starts from the needs of a master image and changes what differs, so a requirement added there
// applies here too unless it is overridden. The two kernel files are replaced together, under the
// same names run_in_qemu loads from a given boot folder.
BuildNeeds build_needs(const InstallationArgs& args) {
    BuildNeeds needs = master_image_needs();
    if (args.boot_folder) {
        needs.kernel = *args.boot_folder / "zImage";
        needs.dtb = *args.boot_folder / "vexpress-v2p-ca15_a7.dtb";
    }
    if (args.emulator_program) {
        needs.emulator = *args.emulator_program;
    }
    needs.data_partition = true;
    needs.mount_way = args.mount_way;
    // Must follow the call above, which fills this path in.
    needs.boot_files.clear();
    return needs;
}

BuildNeeds master_image_needs() {
    BuildNeeds needs;
    needs.kernel = settings().vexpress_boot_kernel;
    needs.dtb = settings().vexpress_boot_dtb;
    needs.emulator = qemu_system_program();
    needs.image_tool = qemu_img_program();
    needs.downloader = aria2c_program();
    needs.boot_files = host_tools().mcopy;
    needs.data_dir = settings().data_dir;
    needs.data_partition = false;
    return needs;
}

// An empty result means these checks found nothing missing. Entries come in a fixed order: kernel
// files, programs, then the host's own requirements, which are asked for only when the build has a
// data partition.
std::vector<Missing> missing_for_build(const BuildNeeds& needs) {
    const fs::path tree = development_tree(needs.data_dir);
    std::vector<Missing> missing;
    check_kernel(needs, tree, missing);
    check_programs(needs, tree, missing);
    if (needs.data_partition) {
        for (auto& item : missing_host_requirements(needs.mount_way)) {
            missing.push_back(std::move(item));
        }
    }
    return missing;
}

std::string missing_text(const std::vector<Missing>& missing) {
    std::string text;
    for (const auto& item : missing) {
        // The line break goes before each entry but the first, so the text has no trailing
        // newline, and an empty list gives an empty text.
        text += fmt::format("{} - {}: {}.", text.empty() ? "" : "\n", item.what, item.how);
    }
    return text;
}

}  // namespace hotspot
