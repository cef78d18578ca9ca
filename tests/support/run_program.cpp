/*
 * Spawns a program with its input on /dev/null and its two output streams on pipes, then polls
 * both pipes until each is closed and only then reaps the child. Reading both at once keeps the
 * child from blocking on a full pipe. The same loop watches standard output for the text that
 * triggers the signal.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

extern char** environ;

namespace hotspot::testing {

ProgramResult run_program(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::string& interrupt_when, int signal) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and
    // 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Drops inherited entries that `env` replaces, so no name appears twice: "LANG=C" is
        // looked up as "LANG".
        if (!env.contains(entry.substr(0, entry.find('=')))) {
            env_text.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        env_text.push_back(fmt::format("{}={}", k, v));
    }
    // These hold pointers into `args` and `env_text`, so neither may change until the spawn is
    // done.
    std::vector<char*> argv, envp;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const auto& e : env_text) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the reads below would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + args.front());
    }
    ProgramResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    // With no text to wait for, the signal counts as already sent.
    bool interrupted = interrupt_when.empty();
    while (open_fds > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // A hang-up is handled by reading too, since data may still be in the pipe; the read
            // that returns 0 closes it.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the finished stream no longer wakes the
                    // loop.
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                    // Searches all the output so far, not just this chunk, so text split across
                    // two reads is still found.
                    if (!interrupted && i == 0 &&
                        result.out.find(interrupt_when) != std::string::npos) {
                        kill(pid, signal);
                        interrupted = true;
                    }
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention for a death by signal: SIGINT, number 2, gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace hotspot::testing
