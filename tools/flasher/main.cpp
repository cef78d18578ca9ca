// The SD-card flasher: writes a disk image onto one or more cards at once,
// then reads each card back and compares. Used by the hotspot tool for every
// card write and wipe:
//   balena-etcher -c -y -u -d /dev/sdb [-d /dev/sdc …] hotspot.img
// Only the image's data is written; its holes are zeroed on the card with
// the device's own command where it has one. Before writing, each card is
// probed for a capacity below what it reports. Progress goes to standard
// output as lines holding "Flashing" or "Validating" and a percentage,
// then one "Done: " line per card; errors go to standard error. Exits with
// 0 only when every card holds the image (with -c: as read back from it).

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>

#include "flash.hpp"
#include "target.hpp"

namespace hotspot::flasher {
namespace {

std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};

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

}  // namespace
}  // namespace hotspot::flasher

int main(int argc, char** argv) {
    using namespace hotspot::flasher;
    CLI::App app("Writes a disk image onto SD cards, block devices or files.");
    Options options;
    app.add_flag("-c,--check", options.validate,
                 "validate: read each target back and compare it with the image");
    app.add_flag("-y,--yes", options.yes, "do not ask for a confirmation");
    app.add_flag("-u,--update-partitions", options.reread,
                 "have the system re-read each target's partition table once written");
    app.add_option("-d,--drive", options.devices,
                   "a device (or file) to write onto; give -d once per card to write several "
                   "at once")
        ->required()
        ->take_all();
    app.add_option("image", options.image, "the disk image to write")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    install_signal_handlers();
    try {
        return flash(options, stop_requested, stop_signal);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
