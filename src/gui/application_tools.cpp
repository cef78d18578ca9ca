#include <gtkmm.h>

#include "gui/application.hpp"
#include "util/settings.hpp"

namespace hotspot::gui {

void Application::show_console_tool(const std::string& title, const std::string& text) {
    Gtk::MessageDialog dialog(window(), title, false, Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true);
    dialog.set_secondary_text(text);
    dialog.run();
}

void Application::connect_tool_signals() {
    auto& c = component_;
    c.widget<Gtk::MenuItem>("menu_about").signal_activate().connect([this] {
        auto& about = component_.widget<Gtk::AboutDialog>("about_dialog");
        about.set_transient_for(window());
        about.run();
        about.hide();
    });

    // The tool dialogs come with the build view; until then each of these
    // says where the same tool is on the console rather than doing nothing.
    const std::pair<const char*, const char*> console_tools[] = {
        {"menu_proxies",
         "The console tools take their proxies from the HTTP_PROXY and "
         "HTTPS_PROXY environment variables."},
        {"menu_etcher",
         "To write an image to a card, build it with\nquarn-hotspot cli "
         "--sdcard DEVICE\nwhich writes the card and checks it."},
        {"menu_help", nullptr},
    };
    for (const auto& tool : console_tools) {
        const bool help = tool.second == nullptr;
        const std::string text = help ? std::string() : tool.second;
        c.widget<Gtk::MenuItem>(tool.first).signal_activate().connect([this, help, text] {
            if (help) {
                show_console_tool("Questions and answers",
                                  "They are online at\n" + settings().help_url);
            } else {
                show_console_tool("Not in the window yet", text);
            }
        });
    }
    c.widget<Gtk::Button>("clean_cache_button").signal_clicked().connect([this] {
        show_console_tool("Not in the window yet",
                          "Show and clean the build folder's cache with\nquarn-hotspot cache "
                          "--build FOLDER show\nquarn-hotspot cache --build FOLDER clean");
    });
    c.widget<Gtk::Button>("clean_sd_button").signal_clicked().connect([this] {
        show_console_tool("Not in the window yet",
                          "Wipe the card with\nquarn-hotspot wipe --sdcard DEVICE");
    });
}

}  // namespace hotspot::gui
