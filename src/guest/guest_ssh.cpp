/*
 * Logs in to the guest over SSH with a password, runs commands there and uploads files over SFTP,
 * using libssh. The constructor connects, hands the host key's fingerprint to the pin, and then
 * authenticates. Commands and SFTP share that one session: a command gets a channel of its own,
 * whose callbacks fill a state object while an event loop runs. An SFTP object borrows the
 * session, so it must be destroyed before the GuestSsh that opened it. File transfer failures are
 * thrown as QemuException and connection failures as SshError, but a connection lost while a
 * command runs is reported in its result.
 */
#include "guest/guest_ssh.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fstream>
#include <vector>

#include "util/platform.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

// sftp-server drops writes much larger than this.
constexpr std::size_t kSftpBlock = std::size_t{128} * 1024;
// For the connection and each blocking request; a command itself has none.
constexpr long kRequestTimeoutSeconds = 60;

const char* null_file() {
    return platform() == Platform::on_win32 ? "NUL" : "/dev/null";
}

// Gives the SHA-256 fingerprint of the host key as text. The key and the hash are freed before the
// result of the call that used them is tested, so the throws need no cleaning up of their own.
std::string fingerprint_of(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) {
        throw SshError(
            fmt::format("cannot read the guest's SSH host key: {}", ssh_get_error(session)));
    }
    unsigned char* hash = nullptr;
    std::size_t length = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
    ssh_key_free(key);
    if (rc != 0) {
        throw SshError("cannot hash the guest's SSH host key");
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) {
        throw SshError("cannot hash the guest's SSH host key");
    }
    std::string fingerprint(text);
    ssh_string_free_char(text);
    return fingerprint;
}

// What one command sends back while the event loop runs.
struct CommandState {
    const std::function<void(std::string_view)>* on_line = nullptr;
    // The start of a line whose newline has not come yet.
    std::string partial;
    std::string error_output;
    // Stays -1 unless the guest sends an exit status, which it does not for a command ended by a
    // signal.
    int status = -1;
    bool closed = false;

    // Cuts the output into lines, whatever the size of the pieces it comes in: "ab\ncd" followed
    // by "ef\n" emits "ab", then "cdef". The newline is not passed on, and an empty line is
    // emitted as an empty string.
    void take_output(std::string_view data) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = data.find('\n', start);
            if (end == std::string_view::npos) {
                partial.append(data.substr(start));
                return;
            }
            std::string_view line = data.substr(start, end - start);
            if (!partial.empty()) {
                partial.append(line);
                emit(partial);
                partial.clear();
            } else {
                emit(line);
            }
            start = end + 1;
        }
    }
    // Emits a last line that had no newline; to be called once no more output can come.
    void finish_output() {
        if (!partial.empty()) {
            emit(partial);
            partial.clear();
        }
    }
    void emit(std::string_view line) {
        // Converted line by line and not piece by piece: a character cut between two packets is
        // whole again here.
        const std::string text = to_valid_utf8(line);
        (*on_line)(text);
    }
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
    auto& state = *static_cast<CommandState*>(userdata);
    const std::string_view bytes(static_cast<const char*>(data), len);
    if (is_stderr != 0) {
        state.error_output.append(bytes);
    } else {
        state.take_output(bytes);
    }
    // The return value tells libssh how many bytes were consumed; any it did not count would stay
    // in the channel's buffer.
    return static_cast<int>(len);
}

void on_close(ssh_session, ssh_channel, void* userdata) {
    static_cast<CommandState*>(userdata)->closed = true;
}

// SSH allows nothing on a channel after its close message, so a status that is sent has arrived by
// the time the loop sees the close.
void on_exit_status(ssh_session, ssh_channel, int exit_status, void* userdata) {
    static_cast<CommandState*>(userdata)->status = exit_status;
}

// Frees the channel on each way out of exec, the throws included.
class ChannelGuard {
  public:
    explicit ChannelGuard(ssh_channel channel) : channel_(channel) {}
    ~ChannelGuard() { ssh_channel_free(channel_); }
    ChannelGuard(const ChannelGuard&) = delete;
    ChannelGuard& operator=(const ChannelGuard&) = delete;

  private:
    ssh_channel channel_;
};

class LibsshSftp : public GuestSsh::Sftp {
  public:
    explicit LibsshSftp(ssh_session session) : session_(session), sftp_(sftp_new(session)) {
        if (sftp_ == nullptr) {
            throw QemuException(
                fmt::format("cannot open an SFTP session: {}", ssh_get_error(session_)));
        }
        if (sftp_init(sftp_) != SSH_OK) {
            // The destructor does not run when the constructor throws, so the SFTP session is
            // freed by hand, after the error text has been read from it.
            const std::string error = describe();
            sftp_free(sftp_);
            throw QemuException(fmt::format("cannot open an SFTP session: {}", error));
        }
    }
    ~LibsshSftp() override { sftp_free(sftp_); }

    void upload(const std::filesystem::path& localpath, const std::string& remotepath) override {
        std::ifstream in(localpath, std::ios::binary);
        if (!in) {
            throw QemuException(fmt::format("cannot read {}", localpath.string()));
        }
        // A host file that only its owner may read (the extra vars, which hold
        // passwords) is created so in the guest too, and so is one whose mode
        // cannot be told; any other gets the guest's default mode.
        namespace fs = std::filesystem;
        std::error_code unknown;
        const auto perms = fs::status(localpath, unknown).permissions();
        // Mode 0600 has no bit in common with group and others, so the guest's file is created
        // 0600. Mode 0644 has, so 0666 is requested and the guest's umask narrows it, to 0644 with
        // a umask of 022.
        const bool owner_only =
            unknown || (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
        sftp_file file = sftp_open(sftp_, remotepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   owner_only ? 0600 : 0666);
        if (file == nullptr) {
            throw QemuException(fmt::format("cannot create {}: {}", remotepath, describe()));
        }
        std::vector<char> block(kSftpBlock);
        bool ok = true;
        // The last read comes back short and ends the loop, but gcount still tells what it got: a
        // 300 KiB file goes out as 128, 128 and 44 KiB. An empty read, as for an empty file,
        // writes nothing.
        while (ok && in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            ok = n == 0 || sftp_write(file, block.data(), n) == static_cast<ssize_t>(n);
        }
        // The loop also stops on a read error, which leaves the end-of-file flag unset; without
        // this test a file read in part would pass for a complete upload.
        const bool read_ok = in.eof();
        // Taken before the close, which is a request of its own and may replace the error.
        const std::string error = ok ? std::string() : describe();
        // The close comes first in the condition, so the handle is closed after a failed write
        // too. Its own failure is reported when the writes went well, since a server may tell of a
        // write problem this late.
        if (sftp_close(file) != SSH_NO_ERROR && ok) {
            throw QemuException(fmt::format("cannot write {}: {}", remotepath, describe()));
        }
        if (!ok) {
            throw QemuException(fmt::format("cannot write {}: {}", remotepath, error));
        }
        if (!read_ok) {
            throw QemuException(fmt::format("cannot read {}", localpath.string()));
        }
    }

    // The guest's umask narrows 0777. A folder that exists already is an error as well.
    void mkdir(const std::string& remotepath) override {
        if (sftp_mkdir(sftp_, remotepath.c_str(), 0777) != SSH_OK) {
            throw QemuException(
                fmt::format("cannot create the folder {}: {}", remotepath, describe()));
        }
    }

  private:
    // Reads the state left by the latest request, so it must be called before another one is made.
    std::string describe() const {
        return fmt::format("{} (SFTP error {})", ssh_get_error(session_), sftp_get_error(sftp_));
    }

    // Borrowed from the GuestSsh object; the destructor above frees the SFTP session alone.
    ssh_session session_;
    sftp_session sftp_;
};

}  // namespace

struct GuestSsh::Session {
    ssh_session session = nullptr;
    ~Session() {
        if (session != nullptr) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
};

GuestSsh::GuestSsh(const std::string& host, int port, const std::string& user,
                   const std::string& password, HostKeyPin& pin)
    : session_(std::make_unique<Session>()) {
    ssh_session session = ssh_new();
    if (session == nullptr) {
        throw SshError("cannot create an SSH session");
    }
    // Handed over at once: if a later step of this constructor throws, the session_ member is
    // destroyed and disconnects and frees the session.
    session_->session = session;
    // libssh reads option values through untyped pointers, so the variable types matter: long for
    // the time limit, bool for the configuration switch, int for the on and off values.
    const int off = 0;
    const int on = 1;
    const bool no = false;
    const long timeout = kRequestTimeoutSeconds;
    ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &on);
    // Keeps the host's own SSH configuration files out of it, where a matching rule could change
    // the user, the port or the route.
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_PUBKEY_AUTH, &off);
    ssh_options_set(session, SSH_OPTIONS_GSSAPI_AUTH, &off);
    // libssh would read these to order host key types; the guest's key is
    // checked against the build's own record instead.
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, null_file());
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, null_file());
    if (ssh_connect(session) != SSH_OK) {
        throw SshError(ssh_get_error(session));
    }
    // Must stay between the two calls: the key is known once the connection is made, and the
    // password has not been sent yet.
    pin.check(fingerprint_of(session));
    if (ssh_userauth_password(session, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
        throw SshError(fmt::format("Authentication failed: {}", ssh_get_error(session)));
    }
}

GuestSsh::~GuestSsh() = default;

GuestSsh::ExecResult GuestSsh::exec(const std::string& command,
                                    const std::function<void(std::string_view)>& on_line,
                                    std::string_view input) {
    ssh_session session = session_->session;
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) {
        throw SshError(fmt::format("cannot open an SSH channel: {}", ssh_get_error(session)));
    }
    ChannelGuard guard(channel);
    CommandState state;
    state.on_line = &on_line;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &state;
    callbacks.channel_data_function = on_data;
    callbacks.channel_close_function = on_close;
    callbacks.channel_exit_status_function = on_exit_status;
    // Records the size of the structure, from which libssh tells which callbacks it may look for.
    // The callbacks are registered before the channel opens, so the first output finds them in
    // place.
    ssh_callbacks_init(&callbacks);
    ssh_set_channel_callbacks(channel, &callbacks);

    if (ssh_channel_open_session(channel) != SSH_OK ||
        ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
        throw SshError(fmt::format("cannot run the command: {}", ssh_get_error(session)));
    }
    // Small inputs only (a password): the blocking write cannot stall on a
    // command that has not read them yet.
    if (!input.empty() &&
        ssh_channel_write(channel, input.data(), static_cast<std::uint32_t>(input.size())) !=
            static_cast<int>(input.size())) {
        throw SshError(
            fmt::format("cannot send the command its input: {}", ssh_get_error(session)));
    }
    // Tells the command that its input is over; one that reads to the end, as cat does, would
    // otherwise wait and the loop below with it.
    ssh_channel_send_eof(channel);

    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    int rc = SSH_OK;
    // Both streams arrive through the callbacks, so a flood of error output
    // never stalls the standard output.
    while (!state.closed && ssh_channel_is_closed(channel) == 0) {
        rc = ssh_event_dopoll(event, -1);
        if (rc == SSH_ERROR) {
            break;
        }
    }
    // The session lives on for later commands, so it is taken out of the event before the event is
    // freed.
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    // Done after a broken connection too, so an unfinished last line still reaches on_line.
    state.finish_output();
    ExecResult result{state.status, std::move(state.error_output), {}};
    if (rc == SSH_ERROR) {
        // As a killed command: no exit status (a guest powering off may cut
        // the connection before it sends one).
        result.status = -1;
        result.connection_error = ssh_get_error(session);
    }
    return result;
}

std::unique_ptr<GuestSsh::Sftp> GuestSsh::open_sftp() {
    return std::make_unique<LibsshSftp>(session_->session);
}

}  // namespace hotspot
