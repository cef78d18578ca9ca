#pragma once

// The guest's SSH service: password login as "pi", commands and SFTP run
// inside the sandbox.

#include <libssh/server.h>

#include <filesystem>

#include "guest_config.hpp"
#include "sandbox.hpp"

namespace standin {

// A bind carrying the guest's host key, kept in the sandbox so that the
// key stays the same from one boot to the next.
ssh_bind make_ssh_bind(const std::filesystem::path& key_file);

// Serves one accepted connection until the client leaves. Meant to run in a
// process of its own (one per connection), which it does not leave.
[[noreturn]] void serve_connection(ssh_bind bind, int fd, const GuestConfig& config,
                                   const Sandbox& sandbox);

}  // namespace standin
