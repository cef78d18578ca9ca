#pragma once

// The guest's file system: a host folder that plays the guest's "/", with
// the host's /usr under it and stand-in system tools in /usr/local. Commands
// run in it through bubblewrap.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class Sandbox {
  public:
    Sandbox(std::filesystem::path root, std::filesystem::path image,
            std::filesystem::path tools_dir);

    // Creates the skeleton (kept across boots, like a disk), installs the
    // stand-in tools and clears what a previous boot left in /run.
    void prepare();

    // The bubblewrap command line that runs `argv` inside the guest.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

    // Host path of a guest path.
    std::filesystem::path host_path(const std::string& guest_path) const;

    // Requests the stand-in tools leave for the emulator in /run/standin.
    bool take_request(const std::string& name) const;
    bool ssh_enabled() const;

    // What a current plain image's first boot does with the files in its
    // boot partition (partition 1, FAT): an `ssh` file turns SSH on for
    // good, a `userconf.txt` ("name:crypted-password") makes that account the
    // only one SSH takes; both files are deleted. An image without them, or
    // without a FAT partition, is left alone.
    void first_boot() const;
    // Whether SSH takes this login: the first boot's account when there is
    // one, else pi with `pi_password`.
    bool accepts(const std::string& user, const std::string& password,
                 const std::string& pi_password) const;

  private:
    void write_partition_starts() const;
    void rename_first_user(const std::string& name) const;

    std::filesystem::path root_;
    std::filesystem::path image_;
    std::filesystem::path tools_dir_;
    // (stand-in tool in the sandbox, host /usr path it hides)
    std::vector<std::pair<std::string, std::string>> overlays_;
};

// Forks and execs `argv` with the given standard streams; the child dies
// with the calling process. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err);

}  // namespace standin
