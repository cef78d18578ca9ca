#pragma once

// One build of a hotspot image, from the user's choices to a finished image
// file in the build folder and, when asked, onto an SD card.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/mount_way.hpp"
#include "pipeline/build_options.hpp"
#include "util/cancel.hpp"
#include "util/logger.hpp"

namespace hotspot {

class DataPartitionAccess;

// The fixed pauses of a build; tests shorten them (in process, or for the
// executable with QUARN_HOTSPOT_PAUSE_MS), nothing else does.
struct InstallationPauses {
    std::chrono::milliseconds after_second_boot{std::chrono::seconds(10)};
    std::chrono::milliseconds around_unmount{std::chrono::seconds(10)};
    // Inside each Linux unmount of the data partition, before it starts.
    std::chrono::milliseconds before_unmount{std::chrono::seconds(5)};
    std::chrono::milliseconds after_creation{std::chrono::seconds(20)};
    std::chrono::milliseconds after_write{std::chrono::seconds(5)};
    std::chrono::milliseconds rename_backoff{std::chrono::seconds(5)};  // times the failures
    // The guest's own waits (console silence, settle pause, SSH back-off).
    std::chrono::milliseconds guest_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds guest_settle{std::chrono::seconds(20)};
    std::chrono::milliseconds guest_ssh_backoff{std::chrono::seconds(5)};
};

struct InstallationArgs {
    std::string name;
    std::string timezone;
    // As the user typed it (either case); empty: the time zone's country.
    std::string wifi_country;
    std::string language;
    std::optional<std::string> wifi_pwd;
    std::optional<AdminAccount> admin_account;
    ContentChoice content;
    std::uint64_t size = 0;               // already adjusted for the emulator
    Logger* logger = nullptr;             // required
    CancelEvent* cancel_event = nullptr;  // a private one when absent
    std::optional<std::string> sd_card;
    // Linux: how the data partition and the card are reached. Front ends
    // without a flag for it keep this default, taken from NO_UDISKS.
    LinuxMountWay mount_way = mount_way_from_environment();
    std::optional<std::string> favicon;
    std::optional<std::string> logo;
    std::optional<std::string> css;
    std::function<void(std::exception_ptr)> done_callback;
    std::string build_dir = ".";
    std::optional<std::string> filename;
    std::string qemu_ram = "2G";
    std::optional<std::uint64_t> shrink_to;
    InstallationPauses pauses;
    // Tests only: the kernel folder (zImage and its device tree) and the
    // emulator program of a stand-in guest; the data folder's when absent.
    std::optional<std::filesystem::path> boot_folder;
    std::optional<std::filesystem::path> emulator_program;
    // Tests only: reaches the data partition instead of the host's way for
    // mount_way.
    std::shared_ptr<DataPartitionAccess> data_access;
};

// Raised when the master image cannot be had: the run ended early, after its
// final block, without a failure report or callback. The console installer
// exits with status 1 on it.
class MasterImageUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs the whole build on the caller's thread. Returns the failure that
// ended it, or nullptr on success; the same goes to done_callback.
// Throws only when the cache folder cannot be made (before anything else)
// and MasterImageUnavailable for the early end.
std::exception_ptr run_installation(const InstallationArgs& args);

// What QUARN_HOTSPOT_PAUSE_MS asks: every fixed pause of a build (and the
// console's countdown ticks) lasting that long; nothing when it is unset or
// empty. Tests and the benchmark shorten the executable's builds, console
// and window alike, that way. Throws std::invalid_argument for a value that
// is not a whole number of milliseconds.
std::optional<std::chrono::milliseconds> pause_override_from_environment();

// Sets every fixed pause of `args` (the guest's settle pause and SSH
// back-off included) and the host's unmount pause to `pause`; time limits
// stay as they are.
void apply_pause_override(InstallationArgs& args, std::chrono::milliseconds pause);

}  // namespace hotspot
