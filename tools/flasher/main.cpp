// The SD-card flasher: writes a disk image onto a card, then reads the card
// back and compares. Used by the hotspot tool for every card write and wipe:
//   balena-etcher -c -y -u -d /dev/sdb hotspot.img
// Progress goes to standard output as lines holding "Flashing" or
// "Validating" and a percentage; errors go to standard error. Exits with 0
// only when the card holds the image (with -c: as read back from the card).

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>

#include "copier.hpp"
#include "progress.hpp"
#include "target.hpp"

namespace hotspot::flasher {
namespace {

// The partition table and boot code live in the first MiB: it is written
// last, so an unfinished write leaves a card with no valid table at all.
constexpr std::uint64_t kHead = 1 << 20;

std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};
std::atomic<bool> table_written{false};

extern "C" void on_stop_signal(int sig) {
    stop_signal.store(sig);
    stop_requested.store(true);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &action, nullptr);
    }
}

struct Options {
    std::string device;
    std::string image;
    bool validate = false;
    bool yes = false;
    bool reread = false;
};

class Image {
  public:
    explicit Image(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            throw FlashError(
                fmt::format("Cannot read the image {}: {}", path, std::strerror(errno)));
        }
        if (!S_ISREG(st.st_mode)) {
            throw FlashError(fmt::format("The image {} is not a file", path));
        }
        if (st.st_size == 0) {
            throw FlashError(fmt::format("The image {} is empty", path));
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Image() { ::close(fd_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

  private:
    int fd_;
    std::uint64_t size_ = 0;
};

void confirm(const Options& options) {
    if (options.yes) {
        return;
    }
    if (::isatty(STDIN_FILENO) != 1) {
        throw FlashError("Refusing to write without a confirmation: pass -y");
    }
    std::cout << fmt::format("Everything on {} will be lost. Write {} onto it? [y/N] ",
                             options.device, options.image)
              << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
        throw FlashError("Cancelled: nothing was written");
    }
}

void write_image(Copier& copier, std::uint64_t size) {
    const std::uint64_t head = std::min(kHead, size);
    // The old table goes first, so the card never shows one that lies about
    // what is being written behind it.
    copier.zero({0, head});
    ProgressReporter progress("Flashing", size, stdout);
    copier.write({head, size}, [&](std::uint64_t done) { progress.update(done); });
    copier.write({0, head}, [&](std::uint64_t done) { progress.update(size - head + done); });
    table_written.store(true);
    progress.finish();
}

int flash(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    Image image(options.image);
    Target target(options.device);
    if (target.size() < image.size()) {
        throw FlashError(
            fmt::format("{} is too small for the image: it holds {}, the image needs {}",
                        options.device, exact_size(target.size()), exact_size(image.size())));
    }
    confirm(options);
    std::cout << fmt::format("Writing {} ({}) onto {} ({})", options.image,
                             human_size(image.size()), options.device, human_size(target.size()))
              << std::endl;

    Copier copier(image.fd(), target, stop_requested);
    write_image(copier, image.size());
    if (options.validate) {
        ProgressReporter progress("Validating", image.size(), stdout);
        const auto mismatch =
            copier.verify({0, image.size()}, [&](std::uint64_t done) { progress.update(done); });
        if (mismatch) {
            throw FlashError(fmt::format("Validation failed: {} differs from the image at byte {}",
                                         options.device, *mismatch));
        }
        progress.finish();
    }
    if (options.reread) {
        target.reread_partition_table();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cout << fmt::format("Done: {} written onto {}{} in {:.1f} s", options.image,
                             options.device, options.validate ? " and validated" : "", took.count())
              << std::endl;
    return 0;
}

}  // namespace
}  // namespace hotspot::flasher

int main(int argc, char** argv) {
    using namespace hotspot::flasher;
    CLI::App app("Writes a disk image onto an SD card, a block device or a file.");
    Options options;
    app.add_flag("-c,--check", options.validate,
                 "validate: read the target back and compare it with the image");
    app.add_flag("-y,--yes", options.yes, "do not ask for a confirmation");
    app.add_flag("-u,--update-partitions", options.reread,
                 "have the system re-read the target's partition table once written");
    app.add_option("-d,--drive", options.device, "the device (or file) to write onto")->required();
    app.add_option("image", options.image, "the disk image to write")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    install_signal_handlers();
    try {
        return flash(options);
    } catch (const Interrupted&) {
        std::cerr << (table_written.load()
                          ? fmt::format("Stopped: {} was written but not validated", options.device)
                          : fmt::format("Stopped: {} is partly written and has no partition table",
                                        options.device))
                  << std::endl;
        return 128 + stop_signal.load();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
