#include "gui/tool_operation.hpp"

#include <chrono>
#include <iostream>
#include <vector>

#include "gui/process_tree.hpp"
#include "util/text.hpp"

namespace hotspot::gui {

namespace {

// The poll and the animation share this period, so the end of the child is noticed about 50 ms
// late at worst while the main loop is free.
constexpr auto kTick = std::chrono::milliseconds(50);
// From empty, 28 ticks bring the bar to 0.98 and the 29th wraps it, after about 1.45 s.
constexpr double kPulseStep = 0.035;

}  // namespace

ToolOperation::ToolOperation(Gtk::Window& parent, const std::string& title,
                             const std::vector<std::pair<std::string, int>>& buttons, int width,
                             int height, const std::string& markup)
    : dialog_(title, parent, true) {
    for (const auto& [label, response] : buttons) {
        dialog_.add_button(label, response);
    }
    dialog_.set_default_size(width, height);
    text_.set_markup(markup);
    text_.set_halign(Gtk::ALIGN_START);
    auto* area = dialog_.get_content_area();
    area->set_border_width(10);
    area->pack_start(text_, false, false);
    area->pack_start(bar_, false, false);
    area->pack_start(cancel_, false, false);
    area->pack_start(empty_, false, false);
    cancel_.signal_clicked().connect([this] { cancel(); });
    dialog_.show_all();
    // show_all() also reveals these two, so they are hidden after it; start() brings them back.
    bar_.hide();
    cancel_.hide();
}

ToolOperation::~ToolOperation() {
    // The tick captures `this`, so it is disconnected before the members go.
    timer_.disconnect();
    if (child_) {
        end_process_tree(*child_);
    }
}

int ToolOperation::ask() {
    return dialog_.run();
}

void ToolOperation::start(const Command& command, const std::string& cancel_label,
                          std::function<void(int status)> ended, std::function<void()> cancelled) {
    if (child_) {
        return;
    }
    SubprocessOptions options;
    // Read as it comes (a full pipe would stop the tool), so that a failure
    // can be told with the tool's own reason.
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::merge;
    output_.clear();
    // Its own process group: a Cancel reaches whatever the tool started too
    // (the elevation program and the card writer).
    options.startup.new_process_group = true;
    child_.emplace(command, options);
    ended_ = std::move(ended);
    cancelled_ = std::move(cancelled);
    bar_.show();
    cancel_.set_label(cancel_label);
    cancel_.show();
    dialog_.set_modal(false);
    dialog_.signal_response().connect([this](int response) {
        // Closed by the window manager: the operation goes on unseen and
        // still reports its end.
        if (response == Gtk::RESPONSE_DELETE_EVENT) {
            dialog_.hide();
        }
    });
    timer_ = Glib::signal_timeout().connect([this] { return tick(); }, kTick.count());
}

std::optional<int> ToolOperation::child_pid() const {
    if (!child_) {
        return std::nullopt;
    }
    return child_->pid();
}

bool ToolOperation::tick() {
    if (!child_) {
        return false;
    }
    read_output();
    if (const auto status = child_->poll()) {
        read_output();
        child_.reset();
        if (ended_) {
            ended_(*status);
        }
        return false;
    }
    double fraction = bar_.get_fraction() + kPulseStep;
    if (fraction > 1) {
        fraction = 0;
        bar_.set_inverted(!bar_.get_inverted());
    }
    bar_.set_fraction(fraction);
    return true;
}

void ToolOperation::cancel() {
    const bool was_running = child_.has_value();
    if (was_running) {
        // With no tick left, ended_ cannot be called for a cancelled child.
        timer_.disconnect();
        end_child();
        cancel_.hide();
        bar_.hide();
    }
    dialog_.hide();
    if (was_running && cancelled_) {
        cancelled_();
    }
}

void ToolOperation::read_output() {
    while (const auto line = child_->read_line(std::chrono::milliseconds(0))) {
        std::cout << *line << '\n';
        output_ += *line;
        output_ += '\n';
    }
    std::cout.flush();
}

namespace {

// What a console tool's line says once its colour and time stamp are gone:
// "\x1b[00;31m[01:02:59] Unable to wipe\x1b[00m" gives "Unable to wipe".
std::string plain_line(std::string_view line) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            i = line.find('m', i);
            if (i == std::string_view::npos) {
                break;
            }
            continue;
        }
        plain += line[i];
    }
    std::string_view text = trim(plain);
    if (text.size() > 10 && text[0] == '[' && text[9] == ']') {
        text = trim(text.substr(10));
    }
    return std::string(text);
}

}  // namespace

std::string tool_failure_reason(std::string_view output) {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(output)) {
        if (std::string plain = plain_line(line); !plain.empty()) {
            lines.push_back(std::move(plain));
        }
    }
    // The writer's own "Error: …" names the cause; the tool's last line only
    // says that it failed.
    for (const auto& line : lines) {
        if (line.starts_with("Error: ")) {
            return line.substr(7);
        }
    }
    return lines.empty() ? std::string() : lines.back();
}

void ToolOperation::end_child() {
    end_process_tree(*child_);
    child_.reset();
}

}  // namespace hotspot::gui
