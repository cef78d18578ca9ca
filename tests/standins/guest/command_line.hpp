#pragma once

// The emulator command line the product builds, checked the way the real
// emulator would refuse it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

struct CommandLine {
    std::string memory;
    std::filesystem::path kernel;
    std::filesystem::path dtb;
    std::string append;
    std::filesystem::path image;
    int ssh_port = 0;
    int cpus = 1;
};

// The message the emulator prints (after its program name) before exiting
// with status 1.
class CommandLineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Everything that can be checked without touching the network: option
// order and values, the kernel, device tree and image files, the SD size.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "100 MiB", "7.5 GiB": sizes as the emulator writes them.
std::string size_to_text(unsigned long long bytes);

}  // namespace standin
