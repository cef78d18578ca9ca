#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "process/process.hpp"
#include "process/subprocess.hpp"
#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

// A counterfeit SD card for the writer's tests: a loop device over the file
// that the stand-in FUSE file system (tests/standins/fake_card) serves. The
// device reports `reported` bytes but keeps only `real` of them: past that,
// writes alias onto the start (`wrap`) or vanish and read back as zeros
// (`drop`). Every read and write of the device reaches the stand-in, with or
// without direct I/O on the loop device. Root only, as loop devices are.
namespace hotspot::testing {

enum class FakeCardMode { wrap, drop };

namespace fake_card_detail {

using namespace std::chrono_literals;

// /proc/self/mounts writes a space, tab, newline and backslash as octal.
inline std::string mounts_escaped(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        switch (c) {
            case ' ':
                escaped += "\\040";
                break;
            case '\t':
                escaped += "\\011";
                break;
            case '\n':
                escaped += "\\012";
                break;
            case '\\':
                escaped += "\\134";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

inline bool is_mount_point(const std::filesystem::path& folder) {
    const std::string wanted = mounts_escaped(folder.string());
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string mount_point;
        fields >> device >> mount_point;
        if (mount_point == wanted) {
            return true;
        }
    }
    return false;
}

// The stand-in's process and its mount, both undone by the destructor.
class FuseCard {
  public:
    FuseCard(const std::filesystem::path& folder, std::uint64_t reported, std::uint64_t real,
             FakeCardMode mode)
        : mount_point_(folder / "mount") {
        std::filesystem::create_directory(mount_point_);
        SubprocessOptions options;
        options.stdout_mode = Output::discard;
        options.stderr_mode = Output::inherit;  // its complaints show in the test's output
        process_.emplace(
            Command{HOTSPOT_STANDIN_FAKE_CARD, "--backing", (folder / "backing").string(),
                    "--reported", std::to_string(reported), "--real", std::to_string(real),
                    "--mode", mode == FakeCardMode::wrap ? "wrap" : "drop", mount_point_.string()},
            options);
        try {
            wait_until_served(reported);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~FuseCard() { stop(); }
    FuseCard(const FuseCard&) = delete;
    FuseCard& operator=(const FuseCard&) = delete;

    std::filesystem::path card() const { return mount_point_ / "card"; }

  private:
    void wait_until_served(std::uint64_t reported) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto status = process_->poll()) {
                throw std::runtime_error("standin-fake-card ended with status " +
                                         std::to_string(*status) + " before serving the card");
            }
            std::error_code error;
            if (is_mount_point(mount_point_) &&
                std::filesystem::file_size(card(), error) == reported) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("standin-fake-card did not serve " + card().string() +
                                 " within 10 s");
    }

    // The loop device may still hold the file for a moment after its detach
    // (udev probes it on the change): the unmount is tried again until then,
    // and made lazy at last so that nothing stays mounted. The stand-in ends
    // by itself once unmounted.
    void stop() noexcept {
        try {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (is_mount_point(mount_point_) &&
                   subprocess_pretty_call({"umount", mount_point_.string()}, nullptr).status != 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            if (is_mount_point(mount_point_)) {
                subprocess_pretty_call({"umount", "--lazy", mount_point_.string()}, nullptr);
            }
            if (!process_->wait_for(5s)) {
                process_->terminate();
                if (!process_->wait_for(2s)) {
                    process_->kill();
                    process_->wait();
                }
            }
        } catch (...) {  // what is left is the Subprocess's to kill and reap
        }
    }

    std::filesystem::path mount_point_;
    std::optional<Subprocess> process_;
};

}  // namespace fake_card_detail

class FakeCard {
  public:
    // Mounts the stand-in in a folder of its own under `scratch_folder` and
    // attaches a loop device over its card. The backing file is sparse.
    FakeCard(const std::filesystem::path& scratch_folder, std::uint64_t reported,
             std::uint64_t real, FakeCardMode mode)
        : folder_(scratch_folder, "fake-card"),
          fuse_(folder_.path(), reported, real, mode),
          loop_(fuse_.card()),
          reported_(reported),
          real_(real),
          mode_(mode) {}

    // The loop device (/dev/loopN) that plays the card.
    const std::string& path() const { return loop_.path(); }
    std::uint64_t reported_size() const { return reported_; }
    std::uint64_t real_size() const { return real_; }
    FakeCardMode mode() const { return mode_; }
    // The file of `real` bytes where what the card keeps lands.
    std::filesystem::path backing_file() const { return folder_.path() / "backing"; }

  private:
    // Undone in reverse: the loop device, the mount and process, the folder.
    ScratchFolder folder_;
    fake_card_detail::FuseCard fuse_;
    LoopDevice loop_;
    std::uint64_t reported_;
    std::uint64_t real_;
    FakeCardMode mode_;
};

}  // namespace hotspot::testing
