/*
 * Turns the text printed by loop-device, mount, drive-letter and elevation tools into optional
 * values, letter sets or a yes/no, and runs no tool itself. The regex readers for devices and
 * folders share one helper that hands back the first capture group; where a pattern is anchored at
 * the line's end, the line is trimmed first. Unexpected text gives nothing, an empty set or false
 * instead of an exception, so the caller decides what counts as an error.
 */
#include "host/mount_output.hpp"

#include <regex>

#include "util/text.hpp"

namespace hotspot {
namespace {

// Each pattern passed here needs a capture group, as group 1 is the result. The match is copied
// into a string, so it outlives the viewed text.
std::optional<std::string> search(std::string_view text, const std::regex& pattern) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern)) {
        return std::nullopt;
    }
    return match[1].str();
}

}  // namespace

std::optional<std::string> parse_loop_device(std::string_view line) {
    // The end anchor rejects partitions: "... as /dev/loop7." gives /dev/loop7, while a line
    // ending in /dev/loop7p1 gives nothing.
    static const std::regex pattern(R"((/dev/loop[0-9]+)\.?$)");
    return search(trim(line), pattern);
}

std::optional<std::string> parse_udisks_mount_point(int status, std::string_view line) {
    // Lazy, so that an optional final period stays outside the folder.
    static const std::regex mounted(R"(at (/(run/)?media/.+?)\.?$)");
    // Greedy up to the closing quote and period, so a quote inside the folder name stays part of
    // it.
    static const std::regex already(R"(at `(/(run/)?media/.*)'\.$)");
    line = trim(line);
    if (status == 0) {
        return search(line, mounted);
    }
    if (line.find("AlreadyMounted") != std::string_view::npos) {
        return search(line, already);
    }
    return std::nullopt;
}

std::optional<std::string> parse_free_loop_device(const std::vector<std::string>& dump) {
    static const std::regex object(R"(^.*loop([0-9]+):$)");
    static const std::regex interface(R"(\.([a-zA-Z]+):$)");
    static const std::regex size(R"(\s+Size:\s+([0-9]+)$)");
    std::optional<std::string> loop_number;
    std::optional<std::string> interface_name;
    for (const auto& raw : dump) {
        // Only the right end is trimmed, because the leading blanks tell objects, interfaces and
        // properties apart.
        const std::string_view line = trim_right(raw);
        if (line.starts_with("/")) {
            // A heading such as ".../loop5p1:" does not match and clears the number, so the sizes
            // below it are ignored.
            loop_number = search(line, object);
            // Otherwise the last interface of the previous object would still apply to this one.
            interface_name.reset();
        } else if (line.starts_with("  org")) {
            interface_name = search(line, interface);
        } else if (line.starts_with("    Size:") && loop_number && interface_name == "Block") {
            const auto bytes = search(line, size);
            // Testing for zeros only needs no number conversion, so a size of any length cannot
            // overflow.
            if (bytes && bytes->find_first_not_of('0') == std::string::npos) {
                return "/dev/loop" + *loop_number;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_hdiutil_device(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return std::nullopt;
    }
    const std::string_view line = trim(lines.front());
    const auto end = line.find_first_of(" \t");
    // A line of one word has no blank: end is then npos and substr takes the whole line.
    const auto word = line.substr(0, end);
    if (word.empty()) {
        return std::nullopt;
    }
    return std::string(word);
}

std::set<char> parse_wmic_drive_letters(const std::vector<std::string>& lines) {
    std::set<char> letters;
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty list. Four lines
    // give indexes 1 and 2.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view caption = trim(lines[i]);
        if (!caption.empty()) {
            letters.insert(caption.front());
        }
    }
    return letters;
}

std::set<char> parse_net_use_letters(const std::vector<std::string>& lines) {
    // The row must begin with a blank, so one with a status word in front is passed over.
    static const std::regex row(R"(^\s+([A-Z]):\s+\\)");
    std::set<char> letters;
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, row)) {
            letters.insert(match[1].str().front());
        }
    }
    return letters;
}

std::optional<std::string> first_free_drive_letter(const std::set<char>& used) {
    // With C, D and F used the result is "E:"; with D to Z all used there is none.
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        if (used.count(letter) == 0) {
            return std::string{letter, ':'};
        }
    }
    return std::nullopt;
}

bool filesystems_have_exfat(std::string_view proc_filesystems) {
    while (!proc_filesystems.empty()) {
        const auto end = proc_filesystems.find('\n');
        std::string_view line = trim_right(proc_filesystems.substr(0, end));
        // Without a further line end the view becomes empty, which ends the loop after a last
        // unterminated line.
        proc_filesystems =
            end == std::string_view::npos ? std::string_view{} : proc_filesystems.substr(end + 1);
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        // The name follows the first tab: "\texfat" gives "exfat", "nodev\tfuseblk" gives
        // "fuseblk". Hence only the right end was trimmed.
        const auto field = line.substr(tab + 1);
        if (field.substr(0, field.find('\t')) == "exfat") {
            return true;
        }
    }
    return false;
}

std::optional<std::string> describe_refused_elevation(int status,
                                                      const std::vector<std::string>& lines) {
    if (status == 126) {
        return "the authentication dialog was dismissed";
    }
    if (status == 127) {
        return "not authorised (or no authentication agent could ask)";
    }
    // Output is searched only after a failure, so a successful command may print similar words.
    if (status == 0) {
        return std::nullopt;
    }
    for (const auto& line : lines) {
        if (line.starts_with("sudo: ") || line.find("sudoers file") != std::string::npos) {
            return "sudo refused: " + std::string(trim(line));
        }
        if (line.find("(-128)") != std::string::npos) {
            return "the administrator prompt was cancelled";
        }
    }
    return std::nullopt;
}

}  // namespace hotspot
