#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "guest/qemu.hpp"

namespace hotspot::testing {

// A guest that runs nothing: it keeps every command and every copy (with the
// copied file's content as it was at copy time), in order, and can be told
// to fail the commands that hold a given text as a real guest would.
class RecordingGuest : public GuestShell {
  public:
    struct Op {
        std::string kind;    // "exec", "put_file" or "put_dir"
        std::string target;  // the command, or the guest path
        std::string content;
        std::filesystem::path local;
    };

    void exec_cmd(const std::string& command, bool check = true) override {
        ops.push_back({"exec", command, "", {}});
        if (check && fail_on && command.find(*fail_on) != std::string::npos) {
            throw QemuException(fmt::format("ssh command failed with status 1. cmd: {}", command));
        }
    }
    // The output of the entry of `outputs` for this very command, else of
    // the first one whose key the command holds, else nothing.
    std::string output_of(const std::string& command) override {
        exec_cmd(command);
        for (const auto& [key, output] : outputs) {
            if (command == key) {
                return output;
            }
        }
        for (const auto& [key, output] : outputs) {
            if (command.find(key) != std::string::npos) {
                return output;
            }
        }
        return {};
    }
    void put_file(const std::filesystem::path& localpath, const std::string& remotepath) override {
        std::ifstream in(localpath, std::ios::binary);
        if (!in) {
            throw QemuException("no such local file: " + localpath.string());
        }
        std::ostringstream content;
        content << in.rdbuf();
        ops.push_back({"put_file", remotepath, content.str(), localpath});
    }
    void put_dir(const std::filesystem::path& localpath, const std::string& remotepath) override {
        ops.push_back({"put_dir", remotepath, "", localpath});
    }

    std::vector<std::string> targets(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& op : ops) {
            if (op.kind == kind) {
                out.push_back(op.target);
            }
        }
        return out;
    }
    // The content of the last copy to `remote`.
    std::optional<std::string> file(const std::string& remote) const {
        std::optional<std::string> last;
        for (const auto& op : ops) {
            if (op.kind == "put_file" && op.target == remote) {
                last = op.content;
            }
        }
        return last;
    }

    std::vector<Op> ops;
    std::optional<std::string> fail_on;
    std::vector<std::pair<std::string, std::string>> outputs;
};

}  // namespace hotspot::testing
