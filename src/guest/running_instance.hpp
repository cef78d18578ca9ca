#pragma once

// One boot of the image in the emulator, reached over the serial console
// while it boots and over SSH once it has.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guest/qemu.hpp"
#include "process/subprocess.hpp"

namespace hotspot {

class ConsoleStream;
class ConsoleDrain;
class GuestSsh;
struct EmulatorWatch;

// The sudo rule that lets the guest account work without its password while
// an image is built; every finished card is sealed without it.
inline constexpr const char* BUILD_SUDO_RULE = "/etc/sudoers.d/quarn-hotspot-build";

// What one boot's emulator command line is made of.
struct EmulatorLine {
    std::filesystem::path program;
    std::filesystem::path kernel;
    std::filesystem::path dtb;
    std::filesystem::path image;
    // The "-m" text, such as "2048M".
    std::string memory;
    // The host port forwarded to the guest's SSH port.
    int ssh_port = 0;
    int processors = 1;
};

// The emulator's command line for one boot, the program's only copy of it
// (scripts/acceptance/lib/boot.py holds the one the scripts share).
Command emulator_command(const EmulatorLine& line);
// The line of a boot of `emulation`.
EmulatorLine emulator_line(const Emulator& emulation, int ssh_port, int processors);

class RunningInstance : public GuestShell {
  public:
    // `emulation` must outlive the instance. Nothing starts yet.
    RunningInstance(const Emulator& emulation, Logger* logger, CancelEvent& cancel_event);
    // One boot of `emulation`, logging to the emulator's logger.
    RunningInstance(const Emulator& emulation, CancelEvent& cancel_event)
        : RunningInstance(emulation, emulation.logger(), cancel_event) {}
    // Kills an emulator still running (a boot never shut down).
    ~RunningInstance() override;
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;

    // Starts the emulator, waits for the console's login prompt (and for a
    // master image starts SSH on the console), then connects over SSH. On
    // failure the emulator is killed and the error goes on; an emulator that
    // ends meanwhile ends the boot at once, its status and last output line
    // in the error.
    void boot();
    // Syncs and powers the guest off, waits for the emulator to end and
    // forgets it. On failure the emulator is killed and the error goes on;
    // an emulator that had ended already, or ends with a failure status,
    // is reported with its last output line.
    void shutdown();
    // Boots, runs `body`, and shuts down whatever the body did: an error of
    // the body goes on after a good shutdown; a failed shutdown's own error
    // wins.
    void within(const std::function<void(RunningInstance&)>& body);

    void exec_cmd(const std::string& command, bool check = true) override;
    std::string output_of(const std::string& command) override;
    void put_file(const std::filesystem::path& localpath, const std::string& remotepath) override;
    void put_dir(const std::filesystem::path& localpath, const std::string& remotepath) override;

    // The account the guest was reached with (empty before the boot).
    const std::string& login() const { return login_; }

    // The host port forwarded to the guest's SSH port (0 before the boot).
    int ssh_port() const { return ssh_port_; }
    // The emulator's process id while it runs.
    std::optional<int> emulator_pid() const;

  private:
    void start_emulator();
    void enable_ssh_on_console();
    void connect_ssh();
    void ensure_sudo_without_password();
    void wait_console(const std::string& awaited);
    // How the console waits see the emulator end.
    EmulatorWatch* watch();
    // QemuException with the emulator's status and last words once it has
    // ended (within `grace`), `when` saying at what point ("before the
    // guest was up").
    void stop_if_emulator_ended(std::string_view when,
                                std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    // A fixed pause of the boot that ends early, with that error, when the
    // emulator ends.
    void pause_while_running(std::chrono::milliseconds pause);
    void type(const std::string& keys);
    // Kills the emulator and releases everything of this boot; never throws.
    void kill_emulator() noexcept;
    void release_console() noexcept;

    const Emulator& emulation_;
    Logger* logger_;
    CancelEvent& cancel_event_;
    int ssh_port_ = 0;
    std::string login_;
    std::unique_ptr<ConsoleStream> console_;
    std::unique_ptr<ConsoleDrain> drain_;
    std::optional<Subprocess> process_;
    std::unique_ptr<EmulatorWatch> watch_;
    std::unique_ptr<GuestSsh> ssh_;
};

}  // namespace hotspot
