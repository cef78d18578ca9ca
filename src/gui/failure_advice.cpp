/*
 * Turns a failed build's stage and error text into a short cause and one sentence of advice. The
 * two halves are worked out separately: the cause comes from the error's first line alone, while
 * the step is looked up in the whole error text and then, if nothing there is recognised, by
 * stage. The closing words and the full stop are added last, so the advice texts themselves carry
 * neither.
 */
#include "gui/failure_advice.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace hotspot::gui {
namespace {

constexpr std::size_t kCauseLength = 160;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string first_line(std::string_view error) {
    std::string line(trim(error.substr(0, error.find('\n'))));
    // Reached for an empty error and also when the first line is blank, even if text follows on
    // later lines.
    if (line.empty()) {
        return "an error without a message";
    }
    if (line.ends_with(':')) {
        line.pop_back();  // a list follows in the log
    }
    if (line.size() > kCauseLength) {
        line = line.substr(0, kCauseLength - 1) + "\u2026";
    }
    return line;
}

// Joined after a comma, hence the small first letter.
constexpr std::string_view kAgain = "then press \u201cNew installation\u201d and build again";

std::string next_step_for(std::string_view stage_id, std::string_view error) {
    // What the message names comes first: it is more precise than the stage.
    const std::array<std::pair<std::string_view, std::string_view>, 6> by_message = {{
        {"No space left on device",
         "Free some space on the build folder's disk, or choose a build folder on a larger one"},
        {"Specified file is not available",
         "The file was moved or deleted: choose it again in the form"},
        {"does not matches system requirements",
         "Install what the log lists under \u201cCheck System Requirements\u201d"},
        {"EduPi resources archive is incorrect",
         "Rename the files the log lists (exFAT refuses their characters) and choose the ZIP "
         "file again"},
        {"Failed to write Image to SD-card",
         "The image is finished and kept in the build folder: put the card in again (or take "
         "another one) and write the image with File \u2192 \u201cWrite an image onto SD "
         "cards\u2026\u201d"},
        {"cancel", "The build was stopped before its end; nothing needs mending"},
    }};
    // The first match wins, so order matters: the short "cancel" stands last and cannot hide a
    // more specific entry. The search is case-sensitive and covers every line of the error. "No
    // space left on device" in stage "master" thus gives the disk advice, not the connection one.
    for (const auto& [part, step] : by_message) {
        if (contains(error, part)) {
            return std::string(step);
        }
    }
    if (stage_id == "master" || stage_id == "download") {
        return "Check the Internet connection and the proxy settings (File \u2192 Proxy "
               "settings), or build from a content mirror; what was downloaded stays in the "
               "build folder's cache";
    }
    if (stage_id == "setup" || stage_id == "move") {
        return "The emulated Raspberry Pi stopped: the log's last lines name the command that "
               "failed. The downloads stay in the build folder's cache";
    }
    if (stage_id == "copy") {
        return "The image's data partition could not be filled: check that the build folder's "
               "disk has room and that UDisks2 runs (or start the program as root)";
    }
    if (stage_id == "write") {
        return "The image is finished and kept in the build folder: put the card in again (or "
               "take another one) and write the image with File \u2192 \u201cWrite an image onto "
               "SD cards\u2026\u201d";
    }
    // Any stage id not named above, such as "init", ends here.
    return "Read the log's last lines for the details (\u201cCopy the log\u201d keeps them for a "
           "request for help)";
}

}  // namespace

FailureAdvice failure_advice(std::string_view stage_id, std::string_view error) {
    std::string step = next_step_for(stage_id, error);
    // Recognises the cancelled build by the wording of its own advice, which needs no rebuild
    // hint. Rewording that table entry means changing this phrase as well, or the hint would be
    // added to it.
    if (!contains(step, "stopped before its end")) {
        step += ", " + std::string(kAgain);
    }
    return {first_line(error), step + "."};
}

}  // namespace hotspot::gui
