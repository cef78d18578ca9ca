#include "guest/corvelle.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr const char* playbook_program = "/usr/bin/ansible-playbook";

// Copies `text` into the guest through a host file made for the copy alone.
// The file is removed right after the copy, or on any failure; a copy of the
// passwords that cannot be removed fails the run.
void put_text(GuestShell& machine, const std::string& text, const std::string& remote,
              fs::perms mode) {
    TempFile file(text, ".json", mode);
    machine.put_file(file.path(), remote);
    if (const std::error_code error = file.remove()) {
        throw std::system_error(error, "Cannot remove " + file.path().string());
    }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

}  // namespace

ExtraVars public_extra_vars(const ExtraVars& extra_vars,
                            const std::vector<std::string>& secret_keys) {
    ExtraVars copy = extra_vars;
    for (const auto& key : secret_keys) {
        if (copy.contains(key)) {
            copy[key] = "****";
        }
    }
    return copy;
}

std::string dump_extra_vars(const ExtraVars& extra_vars) {
    return extra_vars.dump(4, ' ', true);
}

std::string playbook_command(const std::vector<std::string>& tags, const std::string& option) {
    const std::vector<std::string> args = {playbook_program,
                                           option,
                                           "--inventory hosts",
                                           "--tags " + join(tags, ","),
                                           fmt::format("--extra-vars=\"@{}\"", EXTRA_VARS_PATH),
                                           "main.yml"};
    return join(args, " ");
}

std::string list_tasks_command(const std::vector<std::string>& tags) {
    return shell_command(
        {"sh", "-c",
         fmt::format(R"(cd {} && tasks=$({} | paste -sd "^" -) && echo "### TASKS ### $tasks")",
                     CORVELLE_PATH, playbook_command(tags, "--list-tasks"))});
}

std::string run_playbook_command(const std::vector<std::string>& tags) {
    return shell_command(
        {"sudo", "sh", "-c",
         fmt::format("cd {} && {}", CORVELLE_PATH, playbook_command(tags, "-vvv"))});
}

void run(GuestShell& machine, Logger* logger, const std::vector<std::string>& tags,
         const ExtraVars& extra_vars, const std::vector<std::string>& secret_keys) {
    // The passwords: the host copy is for its owner alone, and the upload keeps
    // it so in the guest (the guest user and root, who run the playbook, read it).
    put_text(machine, dump_extra_vars(extra_vars), EXTRA_VARS_PATH, private_file_mode);

    const std::string public_text = dump_extra_vars(public_extra_vars(extra_vars, secret_keys));
    if (logger != nullptr) {
        logger->detail("corvelle extra_vars");
        logger->raw_detail(public_text);
    }
    put_text(machine, public_text, PUBLIC_CONFIG_PATH, public_file_mode);

    machine.exec_cmd(list_tasks_command(tags));
    machine.exec_cmd(run_playbook_command(tags));
}

}  // namespace hotspot
