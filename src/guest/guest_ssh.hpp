#pragma once

// The SSH connection to a running guest: password login only, commands with
// their output streamed, files uploaded over SFTP.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "guest/qemu.hpp"

namespace hotspot {

// The connection could not be made or was lost; another attempt may succeed.
class SshError : public QemuException {
  public:
    using QemuException::QemuException;
};

class GuestSsh {
  public:
    // Connects and logs in with the password alone (no agent, no key files,
    // no known-hosts list or configuration file read). The host key is
    // checked against `pin` before the password is sent. Throws SshError
    // when the connection or the login fails, QemuException from the pin.
    GuestSsh(const std::string& host, int port, const std::string& user,
             const std::string& password, HostKeyPin& pin);
    ~GuestSsh();
    GuestSsh(const GuestSsh&) = delete;
    GuestSsh& operator=(const GuestSsh&) = delete;

    struct ExecResult {
        // -1 when the command ended without one (killed by a signal, or the
        // connection was lost).
        int status = -1;
        std::string error_output;
        // Why the connection was lost, when it was.
        std::string connection_error;
    };

    // Runs `command` with no terminal and `input` as its whole standard
    // input. Every line of its standard output goes to `on_line` as it
    // arrives, without its line feed; its error output is kept whole. Throws
    // SshError when the command cannot be started.
    ExecResult exec(const std::string& command,
                    const std::function<void(std::string_view)>& on_line,
                    std::string_view input = {});

    // One SFTP session; throws QemuException on any failure.
    class Sftp {
      public:
        virtual ~Sftp() = default;
        virtual void upload(const std::filesystem::path& localpath,
                            const std::string& remotepath) = 0;
        virtual void mkdir(const std::string& remotepath) = 0;
    };
    std::unique_ptr<Sftp> open_sftp();

  private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace hotspot
