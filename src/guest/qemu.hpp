#pragma once

// The emulator that boots the image, and one running boot of it reached
// over the serial console and SSH.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/logger.hpp"

namespace hotspot {

class QemuException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Program paths, relative to the data folder.
std::filesystem::path qemu_system_program();
std::filesystem::path qemu_img_program();

// QEMU_CPU when set and not empty, else the host's processors minus one
// (at most 4).
int guest_processors();
// Same rule with the facts given, for tests.
int guest_processors_for(std::optional<std::string> qemu_cpu_env, unsigned host_processors);

// The form of a memory request, for messages.
inline constexpr std::string_view guest_memory_rule =
    "a whole number of MiB, or one followed by M or G (2G)";

// The bytes a memory request such as "2G" asks for: digits followed by "m"
// or "g", or digits alone meaning MiB, in either letter case. Nothing when
// the text has no such form. The console checks `--ram` with it before a
// build, so that a text the emulator would refuse stops no download.
std::optional<std::uint64_t> requested_ram_bytes(const std::string& ram);

// The "-m" text for a requested amount like "2G" on a host with this much
// memory; logs " using {ram} RAM" unless the host has 1 GiB or less.
// Throws std::invalid_argument when `ram` is no number.
std::string guest_memory(Logger* logger, const std::string& ram, std::uint64_t host_memory);
std::uint64_t host_memory();

std::uint64_t get_qemu_image_size(const std::filesystem::path& image_fpath, Logger* logger);
// The virtual size from the output lines of `qemu-img info`; throws
// QemuException naming `image_fpath` when the size is not found.
std::uint64_t parse_qemu_image_size(const std::vector<std::string>& lines,
                                    const std::filesystem::path& image_fpath);
std::string generate_random_name();
int get_free_port();

// The SSH host key fingerprint seen at the first boot of a build, so that a
// later boot refuses a guest showing another key: anything on this machine
// could take the forwarded port and receive the guest password. Kept in a
// file private to the build (mode 0600) when one is given, else in memory
// for the emulator's life. Never the user's known-hosts list.
class HostKeyPin {
  public:
    explicit HostKeyPin(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // Remembers `fingerprint` when none is known yet; throws QemuException
    // when another one is.
    void check(const std::string& fingerprint);
    // The remembered fingerprint, if any.
    std::optional<std::string> known() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    std::optional<std::string> fingerprint_;
};

// Time limits of a running guest; tests shorten them, nothing else does.
struct GuestTimings {
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds settle{std::chrono::seconds(20)};
    std::chrono::milliseconds ssh_backoff{std::chrono::seconds(5)};
};

class Emulator {
  public:
    // `host_key_file`: where the guest's SSH host key is remembered between
    // the boots of this build (see HostKeyPin).
    Emulator(std::filesystem::path kernel, std::filesystem::path dtb, std::filesystem::path image,
             Logger* logger, const std::string& ram = "2G", bool is_master = false,
             std::optional<std::filesystem::path> host_key_file = std::nullopt);

    std::uint64_t get_image_size() const;
    void resize_image(std::uint64_t size, bool shrink = false) const;

    const std::filesystem::path& kernel() const { return kernel_; }
    const std::filesystem::path& dtb() const { return dtb_; }
    const std::filesystem::path& image() const { return image_; }
    Logger* logger() const { return logger_; }
    bool is_master() const { return is_master_; }
    // A master boot of an image that turns SSH on by itself at its first
    // boot (the files written into its boot partition): no console login.
    bool ssh_by_itself() const { return ssh_by_itself_; }
    void set_ssh_by_itself(bool on) { ssh_by_itself_ = on; }
    const std::string& memory() const { return memory_; }
    const std::filesystem::path& emulator_program() const { return emulator_program_; }
    HostKeyPin& host_key_pin() const { return *host_key_pin_; }

    // For tests only: a stand-in emulator.
    void set_emulator_program(std::filesystem::path program) {
        emulator_program_ = std::move(program);
    }

    // For tests only: shorter waits.
    GuestTimings timings;

  private:
    std::filesystem::path kernel_;
    std::filesystem::path dtb_;
    std::filesystem::path image_;
    Logger* logger_;
    std::string memory_;
    bool is_master_;
    bool ssh_by_itself_ = false;
    std::filesystem::path emulator_program_;
    std::shared_ptr<HostKeyPin> host_key_pin_;
};

// What the playbook runner needs of a running guest; the seam lets the
// runner be tested against a recording guest.
class GuestShell {
  public:
    virtual ~GuestShell() = default;
    virtual void exec_cmd(const std::string& command, bool check = true) = 0;
    // The standard output of `command`, which must succeed.
    virtual std::string output_of(const std::string& command) = 0;
    virtual void put_file(const std::filesystem::path& localpath,
                          const std::string& remotepath) = 0;
    virtual void put_dir(const std::filesystem::path& localpath, const std::string& remotepath) = 0;
};

}  // namespace hotspot
