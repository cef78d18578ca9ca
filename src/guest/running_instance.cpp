#include "guest/running_instance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "guest/guest_console.hpp"
#include "guest/guest_ssh.hpp"
#include "process/process.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The account of images that know no first-boot rename, and of masters
// made from them.
constexpr const char* kLegacyUser = "pi";
constexpr int kSshAttempts = 4;
// A first boot turns SSH on late: after its host keys are made and its
// account renamed, which may come well after the console's login prompt.
constexpr int kFirstBootSshAttempts = 10;
constexpr int kPasswordRetypes = 4;

// How a list of received console chunks is shown when a prompt never came.
std::string chunks_literal(const std::vector<std::string>& chunks) {
    std::string out = "[";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out += (i == 0 ? "" : ", ") + bytes_literal(chunks[i]);
    }
    return out + "]";
}

// Error output as log lines: its line feeds removed, no empty last line.
std::vector<std::string_view> error_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", ""
    // and "b": an empty line in the middle is kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

EmulatorLine emulator_line(const Emulator& emulation, int ssh_port, int processors) {
    return {.program = emulation.emulator_program(),
            .kernel = emulation.kernel(),
            .dtb = emulation.dtb(),
            .image = emulation.image(),
            .memory = emulation.memory(),
            .ssh_port = ssh_port,
            .processors = processors};
}

Command emulator_command(const EmulatorLine& line) {
    Command cmd = {line.program.string(),
                   "-m",
                   line.memory,
                   "-M",
                   "vexpress-a15",
                   "-cpu",
                   "cortex-a15",
                   "-kernel",
                   line.kernel.string(),
                   "-dtb",
                   line.dtb.string(),
                   "-append",
                   "root=/dev/mmcblk0p2 console=ttyAMA0 console=tty rw rootwait rootfstype=ext4 ",
                   "-serial",
                   "stdio",
                   "-drive",
                   fmt::format("format=raw,if=sd,file={}", line.image.string()),
                   "-display",
                   "none",
                   "-no-reboot",
                   "-netdev",
                   fmt::format("user,id=eth1,hostfwd=tcp::{}-:22", line.ssh_port),
                   "-device",
                   "virtio-net-device,netdev=eth1"};
    if (line.processors > 1) {
        cmd.insert(cmd.end(),
                   {"-smp", std::to_string(line.processors), "--accel", "tcg,thread=multi"});
    }
    return cmd;
}

RunningInstance::RunningInstance(const Emulator& emulation, Logger* logger,
                                 CancelEvent& cancel_event)
    : emulation_(emulation), logger_(logger), cancel_event_(cancel_event) {}

RunningInstance::~RunningInstance() {
    kill_emulator();
}

std::optional<int> RunningInstance::emulator_pid() const {
    if (!process_) {
        return std::nullopt;
    }
    return process_->pid();
}

void RunningInstance::boot() {
    try {
        ssh_port_ = get_free_port();
        console_ = std::make_unique<ConsoleStream>();
        logger_->step("Launch qemu");
        logger_->std(fmt::format("ssh on port {}", ssh_port_));
        start_emulator();
        wait_console("login: ");
        if (emulation_.is_master() && !emulation_.ssh_by_itself()) {
            enable_ssh_on_console();
        }
        // Nothing reads the console from here on.
        drain_ = std::make_unique<ConsoleDrain>(console_->read_fd(), watch()->output);
        pause_while_running(emulation_.timings.settle);
        connect_ssh();
    } catch (...) {
        kill_emulator();
        throw;
    }
}

void RunningInstance::start_emulator() {
    // Started and registered as one step: a cancellation finds the process,
    // or comes first and keeps this from starting at all.
    auto registration = cancel_event_.lock();
    const Command cmd = emulator_command(emulator_line(emulation_, ssh_port_, guest_processors()));
    SubprocessOptions options;
    options.stdin_pipe = true;
    options.stdout_fd = console_->write_fd();
    options.stderr_mode = Output::merge;
    // Its audio back end would fill the console with errors about the host.
    options.environment = {{"QEMU_AUDIO_DRV", "none"}};
    options.startup = startup_info_args();
    process_.emplace(
        start_logged(cmd, options, logger_, fmt::format("--\n{}\n--", fmt::join(cmd, " "))));
    registration.register_process(process_->pid());
}

void RunningInstance::wait_console(const std::string& awaited) {
    wait_signal(console_->read_fd(), console_->write_fd(), awaited, emulation_.timings.timeout,
                false, logger_, watch());
}

EmulatorWatch* RunningInstance::watch() {
    if (!watch_) {
        watch_ = std::make_unique<EmulatorWatch>(
            EmulatorWatch{[this] { return process_ ? process_->poll() : std::nullopt; },
                          // QEMU names itself without the suffix of a Windows program.
                          emulation_.emulator_program().filename().replace_extension().string()});
    }
    return watch_.get();
}

void RunningInstance::stop_if_emulator_ended(std::string_view when,
                                             std::chrono::milliseconds grace) {
    const auto status = process_ ? process_->wait_for(grace) : std::nullopt;
    if (!status) {
        return;
    }
    // Read by the drain once the guest was up, by the waits before.
    std::string output;
    if (drain_) {
        output = drain_->tail();
    } else if (console_) {
        output = watch()->output + read_waiting(console_->read_fd());
    }
    throw QemuException(emulator_stopped_message(*status, when, output, watch()->program));
}

void RunningInstance::pause_while_running(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (true) {
        stop_if_emulator_ended("before the guest was up");
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, kEmulatorCheck));
    }
}

void RunningInstance::type(const std::string& keys) {
    try {
        process_->write_stdin(keys);
    } catch (const std::system_error&) {
        // An emulator that ended no longer reads its input: say why.
        stop_if_emulator_ended("before the guest was up");
        throw;
    }
}

void RunningInstance::enable_ssh_on_console() {
    logger_->std("Starting SSH daemon manually");
    type(std::string(kLegacyUser) + "\n");
    for (int retypes = 0;; ++retypes) {
        const auto chunks =
            wait_signal(console_->read_fd(), console_->write_fd(),
                        "Password: ", emulation_.timings.timeout, true, logger_, watch());
        if (!chunks) {
            break;
        }
        logger_->detail(chunks_literal(*chunks));
        logger_->err("The guest's console did not ask for the password after the login");
        if (retypes == kPasswordRetypes) {
            logger_->detail(fmt::format("wait signal timeout: {}", bytes_literal("Password: ")));
            throw QemuException(prompt_timeout_text("Password: ", emulation_.timings.timeout));
        }
        type(std::string(kLegacyUser) + "\n");
    }
    type(settings().guest_password + "\n");
    wait_console(":~$ ");
    // Typed in pieces, each echoed before the next goes: a console that
    // drops keys while busy would otherwise garble the command.
    type("sudo systemctl");
    wait_console("sudo systemctl");
    type(" start ssh;");
    wait_console(" start ssh;");
    type(" exit\n");
    wait_console("login: ");
}

void RunningInstance::connect_ssh() {
    // A console login started SSH for the old account; otherwise the guest
    // account comes first, the old one being what masters made from images
    // without the first-boot rename still have.
    std::vector<std::string> logins = {kLegacyUser};
    if (!emulation_.is_master() || emulation_.ssh_by_itself()) {
        logins = {settings().guest_user};
        if (settings().guest_user != kLegacyUser) {
            logins.emplace_back(kLegacyUser);
        }
    }
    const int attempts = emulation_.ssh_by_itself() ? kFirstBootSshAttempts : kSshAttempts;
    for (int failures = 0;;) {
        std::optional<SshError> failure;
        for (const auto& login : logins) {
            try {
                ssh_ = std::make_unique<GuestSsh>("localhost", ssh_port_, login,
                                                  settings().guest_password,
                                                  emulation_.host_key_pin());
                login_ = login;
                break;
            } catch (const SshError& e) {
                failure = e;
                // Refused before any login: the next account would be too.
                if (std::string_view(e.what()).find("Authentication failed") ==
                    std::string_view::npos) {
                    break;
                }
            }
        }
        if (ssh_) {
            break;
        }
        logger_->err(failure->what());
        stop_if_emulator_ended("before the guest was up", kEmulatorCheck);
        if (++failures == attempts) {
            throw *failure;
        }
        pause_while_running(emulation_.timings.ssh_backoff * std::min(failures, 4));
    }
    logger_->succ("Successfuly connected to Qemu over SSH");
    if (login_ != kLegacyUser) {
        ensure_sudo_without_password();
    }
}

void RunningInstance::ensure_sudo_without_password() {
    auto quiet = [](std::string_view) {};
    if (ssh_->exec("sudo -n true", quiet).status == 0) {
        return;
    }
    // Current images ask the renamed account for its password: given once,
    // on standard input, to install a rule that the seal of every build
    // removes again.
    // The name goes into a command line and a sudo rule.
    try {
        check_guest_user_name(login_);
    } catch (const std::invalid_argument& e) {
        throw QemuException(fmt::format("{} (setting guest_user)", e.what()));
    }
    logger_->std(fmt::format("Letting {} use sudo without a password", login_));
    const std::string rule = fmt::format("{} ALL=(ALL) NOPASSWD: ALL", login_);
    const std::string command =
        shell_command({"sudo", "-S", "-p", "", "sh", "-c",
                       fmt::format("umask 0337 && printf \"%s\\n\" \"{0}\" > {1}.new && "
                                   "visudo -c -q -f {1}.new && mv {1}.new {1}",
                                   rule, BUILD_SUDO_RULE)});
    const auto result = ssh_->exec(command, quiet, settings().guest_password + "\n");
    if (result.status != 0) {
        throw QemuException(fmt::format(
            "sudo refused the guest account {}: {}", login_,
            result.error_output.empty() ? result.connection_error : result.error_output));
    }
}

void RunningInstance::shutdown() {
    try {
        stop_if_emulator_ended("before the guest was shut down");
        exec_cmd("sudo sync");
        exec_cmd("sudo shutdown -P 0", false);
        ssh_.reset();
        // "-no-reboot" makes the emulator end when the guest powers off.
        const auto status = process_->wait_for(emulation_.timings.timeout);
        if (!status) {
            process_->terminate();
        } else if (*status != 0) {
            // A guest that powers off ends it with 0; anything else is a crash.
            throw QemuException(emulator_stopped_message(*status, "while the guest shut down",
                                                         drain_ ? drain_->tail() : "",
                                                         watch()->program));
        }
        {
            auto registration = cancel_event_.lock();
            registration.unregister_process(process_->pid());
        }
        process_->detach();  // reaped already, or in the background after the terminate
        process_.reset();
        release_console();
        logger_->std("VM is off.");
    } catch (...) {
        kill_emulator();
        throw;
    }
}

// boot() stands outside the try: when it fails it has already cleaned up, and neither the body nor
// shutdown() runs.
void RunningInstance::within(const std::function<void(RunningInstance&)>& body) {
    boot();
    std::exception_ptr body_error;
    try {
        body(*this);
    } catch (...) {
        // Held back rather than thrown on at once, so that the guest is still synced and powered
        // off in order after a failed body.
        body_error = std::current_exception();
    }
    shutdown();
    if (body_error) {
        std::rethrow_exception(body_error);
    }
}

// Works from whatever point a boot has reached and may be called again: parts not yet made or
// already released are skipped. The console goes last, since the emulator writes to it until it
// has ended.
void RunningInstance::kill_emulator() noexcept {
    ssh_.reset();
    if (process_) {
        const int pid = process_->pid();
        process_->kill();
        try {
            process_->wait();
        } catch (const std::exception&) {
        }
        // After a cancellation the event stays closed for good and its lock
        // is never given again; its list no longer matters then.
        if (!cancel_event_.cancelled()) {
            try {
                cancel_event_.lock().unregister_process(pid);
            } catch (const std::exception&) {
                // Not registered: the start itself failed.
            }
        }
        process_.reset();
    }
    release_console();
}

// The drain reads from a descriptor of the stream, so it must go before the stream does.
void RunningInstance::release_console() noexcept {
    drain_.reset();
    console_.reset();
}

void RunningInstance::exec_cmd(const std::string& command, bool check) {
    logger_->detail(command);
    if (!ssh_) {
        throw QemuException(fmt::format("the guest is not connected; cannot run: {}", command));
    }
    GuestSsh::ExecResult result;
    try {
        result = ssh_->exec(command, [this](std::string_view line) { logger_->ansible(line); });
    } catch (const SshError&) {
        if (check) {
            stop_if_emulator_ended(fmt::format("while the guest ran '{}'", command),
                                   kEmulatorCheck);
        }
        throw;
    }
    if (!result.connection_error.empty()) {
        logger_->err(result.connection_error);
        // A lost connection is most often an emulator that ended (the
        // connection goes as it does). Unchecked commands, such as the
        // power-off, may end it.
        if (check) {
            stop_if_emulator_ended(fmt::format("while the guest ran '{}'", command),
                                   kEmulatorCheck);
        }
    }
    for (const auto line : error_lines(result.error_output)) {
        logger_->err(fmt::format("STDERR: {}", line));
    }
    if (check && result.status != 0) {
        throw QemuException(
            fmt::format("ssh command failed with status {}. cmd: {}", result.status, command));
    }
}

std::string RunningInstance::output_of(const std::string& command) {
    logger_->detail(command);
    if (!ssh_) {
        throw QemuException(fmt::format("the guest is not connected; cannot run: {}", command));
    }
    std::string out;
    const auto result = ssh_->exec(command, [&out](std::string_view line) {
        out.append(line);
        out += '\n';
    });
    if (result.status != 0) {
        for (const auto line : error_lines(result.error_output)) {
            logger_->err(fmt::format("STDERR: {}", line));
        }
        throw QemuException(
            fmt::format("ssh command failed with status {}. cmd: {}", result.status, command));
    }
    return out;
}

void RunningInstance::put_file(const fs::path& localpath, const std::string& remotepath) {
    if (!ssh_) {
        throw QemuException("the guest is not connected; cannot copy files");
    }
    const std::string tmp = "/tmp/" + generate_random_name();
    {
        const auto sftp = ssh_->open_sftp();
        logger_->std(fmt::format("copy local file {} to tmp file {}", localpath.string(), tmp));
        sftp->upload(localpath, tmp);
    }
    exec_cmd(shell_command({"sudo", "mv", "-T", tmp, remotepath}));
}

void RunningInstance::put_dir(const fs::path& localpath, const std::string& remotepath) {
    if (!ssh_) {
        throw QemuException("the guest is not connected; cannot copy files");
    }
    const std::string tmp = "/tmp/" + generate_random_name();
    {
        const auto sftp = ssh_->open_sftp();
        sftp->mkdir(tmp);
        logger_->std(fmt::format("copy local dir {} to tmp dir {}", localpath.string(), tmp));
        // Top-down: each folder's subfolders are made and its files copied
        // before its subfolders are entered.
        std::vector<fs::path> pending = {localpath};
        while (!pending.empty()) {
            const fs::path folder = pending.back();
            pending.pop_back();
            std::string guest_folder = tmp;
            const auto relative = folder.lexically_relative(localpath).generic_string();
            if (relative != ".") {
                guest_folder += "/" + relative;
            }
            std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), {});
            std::sort(entries.begin(), entries.end());
            std::vector<fs::path> subfolders;
            for (const auto& entry : entries) {
                const std::string guest_path =
                    guest_folder + "/" + entry.path().filename().generic_string();
                if (entry.is_directory()) {
                    logger_->std(fmt::format("make remote dir {}", guest_path));
                    sftp->mkdir(guest_path);
                    if (!entry.is_symlink()) {
                        subfolders.push_back(entry.path());
                    }
                } else {
                    logger_->std(fmt::format("copy local file {} to tmp file {}",
                                             entry.path().string(), guest_path));
                    sftp->upload(entry.path(), guest_path);
                }
            }
            pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
        }
    }
    exec_cmd(shell_command({"sudo", "mv", "-T", tmp, remotepath}));
}

}  // namespace hotspot
