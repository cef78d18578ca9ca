#pragma once

// The dialogs of the two long tools (the cache and the card wipe): a
// question first, then the operation in a child process while a bar moves,
// with a Cancel that ends the child at once.

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/subprocess.hpp"

namespace hotspot::gui {

class ToolOperation {
  public:
    // The dialog over `parent`: the buttons (label, response) in order and
    // the text as markup, then a hidden progress bar, a hidden "Cancel"
    // button and an empty label.
    ToolOperation(Gtk::Window& parent, const std::string& title,
                  const std::vector<std::pair<std::string, int>>& buttons, int width, int height,
                  const std::string& markup);
    // A child still running is killed and reaped.
    ~ToolOperation();
    ToolOperation(const ToolOperation&) = delete;
    ToolOperation& operator=(const ToolOperation&) = delete;

    Gtk::Dialog& dialog() { return dialog_; }
    Gtk::ProgressBar& progress_bar() { return bar_; }
    Gtk::Button& cancel_button() { return cancel_; }

    // Runs the dialog modally until answered; the answer.
    int ask();

    // Starts `command` unless a child already runs; the dialog stays, no
    // longer modal, and its own buttons do nothing any more. `ended` gets the
    // child's exit status, or minus the signal that killed it, once it ended;
    // `cancelled` runs after a Cancel. Throws std::system_error when the
    // program cannot be started.
    void start(const Command& command, const std::string& cancel_label,
               std::function<void(int status)> ended, std::function<void()> cancelled);

    bool running() const { return child_.has_value(); }
    // What the child wrote (standard output and error), read as it came.
    const std::string& output() const { return output_; }
    std::optional<int> child_pid() const;

    // The Cancel button: ends and reaps the child (with whatever it started)
    // and closes the dialog.
    void cancel();

  private:
    bool tick();
    void read_output();
    void end_child();

    Gtk::Dialog dialog_;
    Gtk::Label text_;
    Gtk::ProgressBar bar_;
    Gtk::Button cancel_{"Cancel"};
    Gtk::Label empty_;
    std::optional<Subprocess> child_;
    sigc::connection timer_;
    std::function<void(int)> ended_;
    std::function<void()> cancelled_;
    std::string output_;
};

// The reason a console tool gives for its failure, from its output: the
// writer's "Error: " line, else its last line; empty for no output.
std::string tool_failure_reason(std::string_view output);

// A main-loop connection that ends with its holder.
class ScopedConnection {
  public:
    ScopedConnection() = default;
    ~ScopedConnection() { connection_.disconnect(); }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const sigc::connection& connection) {
        connection_.disconnect();
        connection_ = connection;
        return *this;
    }

  private:
    sigc::connection connection_;
};

}  // namespace hotspot::gui
