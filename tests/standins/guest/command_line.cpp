/*
 * Checks an emulator command line in one fixed order and fills a CommandLine from it.
 * parse_command_line pulls option after option through a Reader, so the first argument that is
 * missing, misplaced or has a wrong value decides the message. Files are looked at as soon as
 * their option is read, which keeps that order for them too. A refusal is thrown as
 * CommandLineError, whose text is ready to be printed after the program name.
 */
#include "command_line.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <regex>

namespace standin {

namespace {

// A cursor over the arguments that moves only forward. It keeps a reference, so the list must
// outlive it, and peek() may be called only while done() is false.
class Reader {
  public:
    explicit Reader(const std::vector<std::string>& args) : args_(args) {}

    bool done() const { return pos_ >= args_.size(); }
    const std::string& peek() const { return args_[pos_]; }

    // Consumes `option` and returns its value.
    std::string option(const std::string& option, bool has_value = true) {
        if (done()) {
            throw CommandLineError(fmt::format("missing option {}", option));
        }
        if (args_[pos_] != option) {
            throw CommandLineError(
                fmt::format("unexpected argument '{}' where {} belongs", args_[pos_], option));
        }
        ++pos_;
        if (!has_value) {
            return {};
        }
        // The value is taken as it stands, even if it looks like an option: in "-m -M" the value
        // of -m is "-M".
        if (done()) {
            throw CommandLineError(fmt::format("{}: requires an argument", option));
        }
        return args_[pos_++];
    }

    // For options that have a single accepted value, so nothing has to be stored.
    void fixed(const std::string& name, const std::string& expected) {
        const auto value = option(name);
        if (value != expected) {
            throw CommandLineError(fmt::format("{} {}: unsupported value (this machine takes {})",
                                               name, value, expected));
        }
    }

  private:
    const std::vector<std::string>& args_;
    std::size_t pos_ = 1;  // past the program
};

bool is_file(const std::filesystem::path& path) {
    // With an error code the call returns false for a path that is missing or cannot be examined,
    // instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string size_to_text(unsigned long long bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    auto value = static_cast<double>(bytes);
    int unit = 0;
    // 8053063680 bytes are divided three times, to 7.5, and give "7.5 GiB". The limit of 6 keeps
    // the index inside the table.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.3g} {}", value, units[unit]);
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    Reader in(args);
    CommandLine cl;

    cl.memory = in.option("-m");
    // Digits with at most one unit letter: "256M" passes, "256MB" and "-1" do not. The text is
    // kept unconverted.
    if (!std::regex_match(cl.memory, std::regex("[0-9]+[kKmMgGtT]?"))) {
        throw CommandLineError(fmt::format(
            "-m {}: Parameter 'size' expects a non-negative number below 2^64", cl.memory));
    }
    in.fixed("-M", "vexpress-a15");
    in.fixed("-cpu", "cortex-a15");
    cl.kernel = in.option("-kernel");
    if (!is_file(cl.kernel)) {
        throw CommandLineError(fmt::format("could not load kernel '{}'", cl.kernel.string()));
    }
    cl.dtb = in.option("-dtb");
    if (!is_file(cl.dtb)) {
        throw CommandLineError(fmt::format("Couldn't open dtb file {}", cl.dtb.string()));
    }
    cl.append = in.option("-append");
    in.fixed("-serial", "stdio");

    const auto drive = in.option("-drive");
    const std::string drive_prefix = "format=raw,if=sd,file=";
    // Equal lengths mean that no file name follows the prefix.
    if (!drive.starts_with(drive_prefix) || drive.size() == drive_prefix.size()) {
        throw CommandLineError(fmt::format("-drive {}: unsupported drive", drive));
    }
    cl.image = drive.substr(drive_prefix.size());
    if (!is_file(cl.image)) {
        throw CommandLineError(fmt::format(
            "-drive {}: Could not open '{}': No such file or directory", drive, cl.image.string()));
    }
    const auto size = std::filesystem::file_size(cl.image);
    // Zero has no bit set and is refused as well. For an image of 100 MiB the message suggests 128
    // MiB.
    if (!std::has_single_bit(size)) {
        throw CommandLineError(
            fmt::format("Invalid SD card size: {}\nSD card size has to be a power of 2, e.g. {}.",
                        size_to_text(size), size_to_text(std::bit_ceil(size))));
    }

    in.fixed("-display", "none");
    in.option("-no-reboot", false);

    const auto netdev = in.option("-netdev");
    std::smatch m;
    // At most five digits, so stoi cannot overflow. 70000 still matches and is caught by the range
    // check below.
    static const std::regex netdev_re("user,id=eth1,hostfwd=tcp::([0-9]{1,5})-:22");
    if (!std::regex_match(netdev, m, netdev_re)) {
        throw CommandLineError(fmt::format("-netdev {}: Invalid host forwarding rule", netdev));
    }
    cl.ssh_port = std::stoi(m[1]);
    if (cl.ssh_port < 1 || cl.ssh_port > 65535) {
        throw CommandLineError(
            fmt::format("Invalid host forwarding rule 'tcp::{}-:22'", m[1].str()));
    }
    in.fixed("-device", "virtio-net-device,netdev=eth1");

    // -smp may be left out, and cpus then stays 1; if it is given, --accel has to follow.
    if (!in.done()) {
        const auto smp = in.option("-smp");
        int cpus = 0;
        const auto [end, ec] = std::from_chars(smp.data(), smp.data() + smp.size(), cpus);
        // The whole text must be a number from 1 to 4: for "2x" parsing stops at the "x", before
        // the end.
        if (ec != std::errc() || end != smp.data() + smp.size() || cpus < 1 || cpus > 4) {
            throw CommandLineError(fmt::format(
                "Invalid SMP CPUs {}. The max CPUs supported by machine 'vexpress-a15' is 4", smp));
        }
        cl.cpus = cpus;
        in.fixed("--accel", "tcg,thread=multi");
    }
    if (!in.done()) {
        throw CommandLineError(fmt::format("unexpected argument '{}'", in.peek()));
    }
    return cl;
}

}  // namespace standin
