#pragma once

// What a build will need that this machine lacks, found before anything is
// downloaded or started, so that every front end can say all of it at once,
// each with how to get it, instead of failing hours into a build.

#include <filesystem>
#include <string>
#include <vector>

#include "host/mount_way.hpp"
#include "host/sysreq.hpp"
#include "pipeline/installation.hpp"

namespace hotspot {

struct BuildNeeds {
    // The guest kernel and its device tree.
    std::filesystem::path kernel;
    std::filesystem::path dtb;
    // The programs the data folder names: the emulator, qemu-img, aria2c.
    // An empty path is a program this run does without (no download).
    std::filesystem::path emulator;
    std::filesystem::path image_tool;
    std::filesystem::path downloader;
    // mtools' mcopy, which writes a plain image's first-boot files (master
    // creation only).
    std::filesystem::path boot_files;
    // The data folder. One beside a development tree's scripts/ gets the
    // tree's commands as its how-to; an installed one, its packages.
    std::filesystem::path data_dir;
    // Whether the image's data partition is filled from this machine (the
    // builds of cli and the window), and how it is reached.
    bool data_partition = true;
    LinuxMountWay mount_way = LinuxMountWay::udisks;
};

// A build with `args`: the kernel folder and emulator they name (tests), the
// data folder's otherwise.
BuildNeeds build_needs(const InstallationArgs& args);

// A master image's creation (the image tool): the data folder's kernel and
// programs; the host never touches the image's data partition there.
BuildNeeds master_image_needs();

// Everything of `needs` this machine lacks: the kernel files, then the
// programs, then what the data partition needs on this host
// (missing_host_requirements). Empty when a build can start.
std::vector<Missing> missing_for_build(const BuildNeeds& needs);

// One line per item, " - WHAT: HOW.", the lines joined by line ends.
std::string missing_text(const std::vector<Missing>& missing);

}  // namespace hotspot
