/*
 * Turns a command into the one-line text used in logs and error messages, and picks the start-up
 * options for the current host. list_form joins the arguments and leaves the quoting of each to
 * literal; the result is for reading and is not what the child receives.
 */
#include "process/subprocess.hpp"

#include <fmt/format.h>

#include "util/platform.hpp"

namespace hotspot {
namespace {

// One argument as a string literal of the log's list notation.
std::string literal(const std::string& arg) {
    const bool has_single = arg.find('\'') != std::string::npos;
    const bool has_double = arg.find('"') != std::string::npos;
    // Double quotes are used only where they save escaping: it's becomes "it's", while an argument
    // holding both kinds stays in single quotes and gets \'.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            // Control characters would break the log's one line per call.
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast below keeps UTF-8 bytes from 0x80 up out of the escape branch where
                // char is signed; byte 0x1B becomes \x1b.
                if (c == quote) {
                    out += '\\';
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string list_form(const Command& cmd) {
    std::string out = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += literal(cmd[i]);
    }
    out += "]";
    return out;
}

StartupInfo startup_info_args() {
    if (platform() == Platform::on_win32) {
        return {.hide_window = true, .new_process_group = true};
    }
    return {};
}

}  // namespace hotspot
