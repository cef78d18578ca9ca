/*
 * Runs one SSH connection from a libssh event loop: a password login can open channels, and each
 * channel runs one shell command or the SFTP server in the sandbox. Callbacks queue client data
 * for the child and child output for the client, and set flags when a stream ends. After a round
 * of polling, the loop reaps children and then updates the channels, which moves the queues on,
 * adds or removes descriptors and sends the exit status. Libssh and the event hold raw pointers to
 * channels and their outputs, so these must keep their addresses while the connection lasts.
 * Serving a connection ends the calling process.
 */
#include "ssh_server.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

ssh_bind make_ssh_bind(const std::filesystem::path& key_file) {
    ssh_key key = nullptr;
    // Any failed import, a missing file on the first boot included, leads to a new key being
    // generated and written to the same path, where the next call finds it.
    if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
            throw std::runtime_error("cannot generate the host key");
        }
        ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, key_file.c_str());
    }
    ssh_bind bind = ssh_bind_new();
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        throw std::runtime_error("cannot use the host key");
    }
    return bind;
}

namespace {

// Declared ahead because the three types point at each other: an output at its channel, a channel
// at its connection.
class Connection;

struct Channel;

// A command's output stream on its way to the client. Data waits here while
// the client's window is full, and the pipe is not read meanwhile.
struct Output {
    Channel* channel = nullptr;
    bool is_stderr = false;
    int fd = -1;
    // Whether `fd` is registered with the event at the moment. It must match the event's real
    // state, since update() adds or removes the descriptor only when this differs from what it
    // wants.
    bool polled = false;
    // Set by the read callback at the end of the pipe. The descriptor stays open until update()
    // has taken it out of the event.
    bool eof = false;
    std::string pending;
};

// One session channel: a command or the SFTP server, run in the sandbox.
struct Channel {
    Connection* connection = nullptr;
    ssh_channel channel = nullptr;
    // Libssh keeps a pointer to this struct rather than a copy, so it lives inside the channel it
    // serves.
    ssh_channel_callbacks_struct callbacks{};

    // A channel takes one exec or subsystem request; later ones are refused once this is set.
    bool started = false;
    bool is_sftp = false;
    pid_t pid = -1;
    // Our write end of the child's standard input, or -1 before the start and after closing.
    int in = -1;
    bool in_polled = false;
    // Client data the child's pipe has not taken yet. The pipe is closed only once this is empty,
    // so the child reads everything before it sees the end of input.
    std::string to_child;
    Output out{this, false, -1, false, false, {}};
    Output err{this, true, -1, false, false, {}};
    // No more input will come: the client sent its end of data, closed the channel, or the child
    // stopped reading.
    bool client_eof = false;
    bool client_closed = false;
    bool exited = false;
    // The raw status from waitpid(), to be decoded with the W* macros; it means something only
    // once `exited` is set.
    int wait_status = 0;
    // Set when the closing sequence has been dealt with, so that later rounds don't send it again.
    bool finished = false;

    // The SFTP server's log, read for the files it wrote.
    std::string sftp_log;
    std::set<std::string> sftp_writing;
};

// Reading from a pipe stops at this much unsent output. The check comes before a read of up to 64
// KiB, so a queue can reach 262143 + 65536 = 327679 bytes.
constexpr std::size_t kMaxPending = std::size_t{256} * 1024;

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

class Connection {
  public:
    // Both arguments are kept by reference and must outlive the connection.
    Connection(const GuestConfig& config, const Sandbox& sandbox)
        : config_(config), sandbox_(sandbox) {}

    void serve(ssh_bind bind, int fd) {
        session_ = ssh_new();
        if (ssh_bind_accept_fd(bind, session_, fd) != SSH_OK) {
            return;
        }
        // Without it small SFTP packets wait for delayed acknowledgements.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        // Fills in the struct's size, which libssh checks before it uses a callback, so this comes
        // before the functions are set.
        ssh_callbacks_init(&server_callbacks_);
        server_callbacks_.userdata = this;
        server_callbacks_.auth_password_function = &Connection::on_password;
        server_callbacks_.channel_open_request_session_function = &Connection::on_channel_open;
        ssh_set_server_callbacks(session_, &server_callbacks_);
        if (ssh_handle_key_exchange(session_) != SSH_OK) {
            return;
        }
        ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
        // Writes must never wait for the client's window: a waiting write
        // runs the other callbacks from inside itself.
        ssh_set_blocking(session_, 0);

        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &chld, nullptr);
        // SIGCHLD is blocked above so that it arrives through this descriptor instead. A child's
        // exit then wakes the poll like any other event.
        sigchld_fd_ = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);

        event_ = ssh_event_new();
        ssh_event_add_session(event_, session_);
        ssh_event_add_fd(event_, sigchld_fd_, POLLIN, &Connection::on_sigchld, this);

        while (true) {
            // Callbacks run inside this call. Reaping comes next and updating last, so an exit
            // noticed in this round can be reported in the same round. The 200 ms limit keeps the
            // rounds going when nothing arrives.
            ssh_event_dopoll(event_, 200);
            reap();
            for (auto& channel : channels_) {
                update(*channel);
            }
            const int status = ssh_get_status(session_);
            if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session_)) {
                break;
            }
        }
    }

    // Commands still running when the client leaves go with it.
    void kill_all() {
        for (auto& channel : channels_) {
            // A reaped child's pid may already belong to another process, so only children not yet
            // reaped are signalled.
            if (channel->pid > 0 && !channel->exited) {
                ::kill(channel->pid, SIGKILL);
            }
        }
    }

  private:
    static int on_password(ssh_session, const char* user, const char* password, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        return self->sandbox_.accepts(user, password, self->config_.password) ? SSH_AUTH_SUCCESS
                                                                              : SSH_AUTH_DENIED;
    }

    static ssh_channel on_channel_open(ssh_session session, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        auto channel = std::make_unique<Channel>();
        channel->connection = self;
        channel->channel = ssh_channel_new(session);
        auto& cb = channel->callbacks;
        ssh_callbacks_init(&cb);
        cb.userdata = channel.get();
        cb.channel_data_function = &Connection::on_data;
        cb.channel_eof_function = &Connection::on_eof;
        cb.channel_close_function = &Connection::on_close;
        cb.channel_exec_request_function = &Connection::on_exec;
        cb.channel_subsystem_request_function = &Connection::on_subsystem;
        ssh_set_channel_callbacks(channel->channel, &cb);
        // The list owns the channel from here on. Moving the unique_ptr leaves the Channel itself
        // in place, so the pointers given to libssh above stay valid.
        self->channels_.push_back(std::move(channel));
        return self->channels_.back()->channel;
    }

    static int on_exec(ssh_session, ssh_channel, const char* command, void* userdata) {
        auto* ch = static_cast<Channel*>(userdata);
        auto* self = ch->connection;
        if (ch->started) {
            return SSH_ERROR;
        }
        const std::string cmd = command;
        log_event(self->config_, "exec", cmd);
        ch->started = true;
        // The configured text matches anywhere in the command. Empty text would be found in every
        // command, so it has to be ruled out first.
        if (!self->config_.fail_command.empty() &&
            cmd.find(self->config_.fail_command) != std::string::npos) {
            ch->exited = true;
            // Builds a status as waitpid() would give it: a `fail_status` of 3 becomes 0x300, and
            // WEXITSTATUS turns it back into 3. With both outputs at their end and no descriptors
            // open, the next update() reports it like a real exit.
            ch->wait_status = W_EXITCODE(self->config_.fail_status, 0);
            ch->out.eof = ch->err.eof = true;
            return SSH_OK;
        }
        return self->start(*ch, {"/bin/sh", "-c", cmd}) ? SSH_OK : SSH_ERROR;
    }

    static int on_subsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata) {
        auto* ch = static_cast<Channel*>(userdata);
        if (ch->started || std::string(subsystem) != "sftp") {
            return SSH_ERROR;
        }
        ch->started = true;
        ch->is_sftp = true;
        // `-e` sends the server's log to standard error, and level INFO includes the open and
        // close lines that read_sftp_log() looks for.
        return ch->connection->start(*ch, {"/usr/lib/openssh/sftp-server", "-e", "-l", "INFO"})
                   ? SSH_OK
                   : SSH_ERROR;
    }

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* userdata) {
        auto* ch = static_cast<Channel*>(userdata);
        if (is_stderr == 0 && ch->in >= 0) {
            ch->to_child.append(static_cast<const char*>(data), len);
            write_to_child(*ch);
        }
        // Reports all bytes as consumed, even those dropped because no child is there to take
        // them; otherwise libssh would keep them and offer them again.
        return static_cast<int>(len);
    }

    static void on_eof(ssh_session, ssh_channel, void* userdata) {
        // Only a flag, because input may still be queued; update() closes the pipe when the queue
        // is empty.
        static_cast<Channel*>(userdata)->client_eof = true;
    }

    static void on_close(ssh_session, ssh_channel, void* userdata) {
        auto* ch = static_cast<Channel*>(userdata);
        ch->client_closed = true;
        ch->client_eof = true;
        if (ch->pid > 0 && !ch->exited) {
            ::kill(ch->pid, SIGKILL);
        }
    }

    static int on_sigchld(socket_t fd, int, void*) {
        signalfd_siginfo info{};
        // The contents don't matter, as several exits can merge into one signal and reap() asks
        // for them all. The descriptor must be emptied, though, or it would stay readable and the
        // poll would never wait.
        while (::read(fd, &info, sizeof info) > 0) {
        }
        return 0;
    }

    // Only reads: the loop sends, so that libssh is never entered twice.
    static int on_output(socket_t fd, int, void* userdata) {
        auto* out = static_cast<Output*>(userdata);
        auto* ch = out->channel;
        if (out->pending.size() >= kMaxPending) {
            return 0;
        }
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        // Zero is the end of the pipe; errors other than the two above are treated the same way.
        if (n <= 0) {
            out->eof = true;
        } else if (out->is_stderr && ch->is_sftp) {
            // The SFTP server's standard error is its log, so it is parsed here and never sent to
            // the client.
            ch->connection->read_sftp_log(*ch, std::string(buffer, n));
        } else if (!ch->client_closed) {
            out->pending.append(buffer, n);
        }
        return 0;
    }

    static int on_input_ready(socket_t, int, void* userdata) {
        write_to_child(*static_cast<Channel*>(userdata));
        return 0;
    }

    // Writes as much as the pipe takes. It is called at once when data arrives, and again from the
    // poll callback when a full pipe has room.
    static void write_to_child(Channel& ch) {
        while (!ch.to_child.empty() && ch.in >= 0) {
            const ssize_t n = ::write(ch.in, ch.to_child.data(), ch.to_child.size());
            if (n > 0) {
                ch.to_child.erase(0, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                // The pipe is full. What is left stays queued, and update() sees it and starts
                // polling for POLLOUT.
                return;
            } else {
                // The child stopped reading for good.
                ch.to_child.clear();
                ch.client_eof = true;
            }
        }
    }

    bool start(Channel& ch, const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these ends out of commands started later on other channels. A stray
        // copy of a write end would hold back the end of file its reader waits for.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return false;
        }
        // The child's ends are closed in this process right after the spawn; with our copies of
        // the output write ends open, reads would never reach the end.
        ch.pid = spawn(sandbox_.wrap(argv), in[0], out[1], err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        ch.in = in[1];
        ch.out.fd = out[0];
        ch.err.fd = err[0];
        // Only our ends become non-blocking, so the loop can't stall on a pipe. The child's ends
        // are separate open files and keep blocking as programs expect. Polling starts at the next
        // update().
        for (int fd : {ch.in, ch.out.fd, ch.err.fd}) {
            set_nonblocking(fd);
        }
        return true;
    }

    // "open "/tmp/x" flags WRITE,CREATE,TRUNCATE mode 0644", then
    // "close "/tmp/x" bytes read 0 written 6".
    void read_sftp_log(Channel& ch, const std::string& text) {
        static const std::regex open_re(R"re(open "(.*)" flags (\S+))re");
        static const std::regex close_re(R"re(close "(.*)" bytes read \d+ written \d+)re");
        ch.sftp_log += text;
        std::size_t end;
        // A read can end in the middle of a line. Only complete lines are handled, and the rest
        // stays in `sftp_log` until more text arrives.
        while ((end = ch.sftp_log.find('\n')) != std::string::npos) {
            const auto line = ch.sftp_log.substr(0, end);
            ch.sftp_log.erase(0, end + 1);
            std::smatch m;
            if (std::regex_search(line, m, open_re)) {
                if (m[2].str().find("WRITE") != std::string::npos) {
                    ch.sftp_writing.insert(m[1].str());
                }
            } else if (std::regex_search(line, m, close_re) && ch.sftp_writing.erase(m[1].str())) {
                log_event(config_, "put", m[1].str());
            }
        }
    }

    void reap() {
        int status = 0;
        pid_t pid;
        // Loops until no exited child is left, because one wake-up can stand for several exits.
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            for (auto& ch : channels_) {
                if (ch->pid == pid) {
                    ch->exited = true;
                    ch->wait_status = status;
                }
            }
        }
    }

    // fds are added to and removed from the event here, never inside their
    // own callbacks.
    void update(Channel& ch) {
        if (ch.in >= 0) {
            const bool want = !ch.to_child.empty();
            if (want != ch.in_polled) {
                if (want) {
                    ssh_event_add_fd(event_, ch.in, POLLOUT, &Connection::on_input_ready, &ch);
                } else {
                    ssh_event_remove_fd(event_, ch.in);
                }
                ch.in_polled = want;
            }
            // Closing waits for the queue to drain, and the descriptor leaves the event first so
            // that the event never polls a closed or reused number.
            if (ch.to_child.empty() && (ch.client_eof || ch.exited)) {
                if (ch.in_polled) {
                    ssh_event_remove_fd(event_, ch.in);
                    ch.in_polled = false;
                }
                ::close(ch.in);
                ch.in = -1;
            }
        }
        for (Output* out : {&ch.out, &ch.err}) {
            update(*out);
        }
        // An exit alone is not enough: output may still sit in the pipes or in the queues. Both
        // pipes must have reached their end and both queues must be empty, so the client gets all
        // output before the status.
        if (ch.started && !ch.finished && ch.exited && ch.out.fd < 0 && ch.err.fd < 0 &&
            ch.out.pending.empty() && ch.err.pending.empty()) {
            ch.finished = true;
            if (ch.client_closed) {
                return;
            }
            // Exit status, then end of data, then close: clients wait for
            // the status before they take the close as the end.
            if (WIFSIGNALED(ch.wait_status)) {
                // Gives the name without "SIG", such as "TERM", which is the form SSH uses; it
                // returns null for a signal it doesn't know.
                const char* name = sigabbrev_np(WTERMSIG(ch.wait_status));
                ssh_channel_request_send_exit_signal(ch.channel, name ? name : "KILL", 0, "", "");
            } else {
                ssh_channel_request_send_exit_status(ch.channel, WEXITSTATUS(ch.wait_status));
            }
            ssh_channel_send_eof(ch.channel);
            ssh_channel_close(ch.channel);
        }
    }

    void update(Output& out) {
        auto& ch = *out.channel;
        // Nobody is left to read the output, and a queue that never emptied would keep the channel
        // from finishing.
        if (ch.client_closed) {
            out.pending.clear();
        }
        // What the window takes now; the rest waits for the next round.
        while (!out.pending.empty()) {
            const auto window = ssh_channel_window_size(ch.channel);
            if (window == 0) {
                break;
            }
            // A copy: libssh may run callbacks that append to `pending`.
            const auto chunk = out.pending.substr(0, std::min<std::size_t>(window, 32768));
            const int n = out.is_stderr
                              ? ssh_channel_write_stderr(ch.channel, chunk.data(), chunk.size())
                              : ssh_channel_write(ch.channel, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            out.pending.erase(0, n);
        }
        if (out.fd < 0) {
            return;
        }
        // Polling pauses while the queue is full, so the pipe fills and the child has to wait for
        // a slow client. It resumes once sending brings the queue below the limit.
        const bool want = !out.eof && out.pending.size() < kMaxPending;
        if (want != out.polled) {
            if (want) {
                ssh_event_add_fd(event_, out.fd, POLLIN, &Connection::on_output, &out);
            } else {
                ssh_event_remove_fd(event_, out.fd);
            }
            out.polled = want;
        }
        // `want` is false at the end of the stream, so the descriptor has already left the event
        // when it is closed here. The -1 is what the finish check looks for.
        if (out.eof) {
            ::close(out.fd);
            out.fd = -1;
        }
    }

    const GuestConfig& config_;
    const Sandbox& sandbox_;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    ssh_server_callbacks_struct server_callbacks_{};
    int sigchld_fd_ = -1;
    // Channels are added but not removed while serving, finished ones included, because callbacks
    // may still hold their addresses.
    std::list<std::unique_ptr<Channel>> channels_;
};

}  // namespace

void serve_connection(ssh_bind bind, int fd, const GuestConfig& config, const Sandbox& sandbox) {
    Connection connection(config, sandbox);
    connection.serve(bind, fd);
    // Reached however serving ended. After a failed handshake there are no channels, and this does
    // nothing.
    connection.kill_all();
    ::_exit(0);
}

}  // namespace standin
