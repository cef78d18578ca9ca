/*
 * Builds the data and the window that the GUI tests start from: a catalog written as YAML text and
 * parsed by the program's own loader, SD-card records, and application options that replace the
 * host's disks with a given list. make_application builds on application_options, so a test that
 * needs other settings changes the options and constructs the window itself. Error messages go
 * through one process-wide sink, which an ErrorMessages object takes over for its lifetime, so
 * nested ones must end in reverse order.
 */
#include "support/app_fixture.hpp"

#include <fmt/format.h>

#include <sstream>

#include "gui/window_helpers.hpp"
#include "util/humanize.hpp"

namespace hotspot::testing {

Catalogs make_catalogs(std::size_t count) {
    static const char* const kLanguages[] = {"eng", "fra", "spa", "eng,fra", "qqx"};
    std::ostringstream yaml;
    yaml << "all:\n";
    // With a count of 12, package0009 is named "Package 0002", has no description, version
    // 2024-01, language qqx and 19000000 bytes. The version's last digit runs from 1 to 9, so it
    // fits behind the fixed 0.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = fmt::format("package{:04}", i);
        yaml << "  " << id << ":\n"
             << "    name: \"" << fmt::format("Package {:04}", count - 1 - i) << "\"\n"
             << "    description: \"" << (i % 10 == 9 ? "" : "About package " + id) << "\"\n"
             << "    version: \"2024-0" << (i % 9 + 1) << "\"\n"
             << "    language: \"" << kLanguages[i % 5] << "\"\n"
             << "    id: \"" << id << "\"\n"
             << "    url: \"http://127.0.0.1:9/" << id << ".zim\"\n"
             << "    sha256sum: \"" << std::string(64, 'a') << "\"\n"
             << "    type: \"zim\"\n"
             << "    langid: \"" << id << "\"\n"
             << "    size: " << (10 + i % 97) * 1000000 << "\n";
    }
    std::istringstream in(yaml.str());
    return {load_catalog(in)};
}

ErrorMessages::ErrorMessages()
    : previous_(gui::set_error_sink([this](const std::string& title, const std::string& message) {
          // The sink holds this object's address. shown is declared before previous_, so it exists
          // before the sink is installed.
          shown.emplace_back(title, message);
      })) {}

ErrorMessages::~ErrorMessages() {
    gui::set_error_sink(std::move(previous_));
}

std::vector<std::string> ErrorMessages::titles() const {
    std::vector<std::string> titles;
    for (const auto& [title, message] : shown) {
        titles.push_back(title);
    }
    return titles;
}

sd_card_info::DeviceRecord card_record(const std::string& device, std::uint64_t size) {
    return {{"device", device},
            {"formatted_size", human_readable_size(static_cast<double>(size), false)},
            {"drive_id", std::string("Test_Card_0001")},
            {"id_label", std::string()},
            {"id", std::string()},
            {"drive_connection_bus", std::string("usb")},
            {"size", size}};
}

gui::ApplicationOptions application_options(std::vector<sd_card_info::DeviceRecord> cards) {
    gui::ApplicationOptions options;
    options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
    options.fetch_catalogs = false;
    // The lambda owns the list and returns a copy for each query, so repeated refreshes see the
    // same cards.
    options.sd_card_query = [cards = std::move(cards)] { return cards; };
    // The test binary is not the program: the tool dialogs run the real one
    // (the window's benchmark, which shares this file, opens no tool).
#ifdef HOTSPOT_EXECUTABLE
    options.tool_program = HOTSPOT_EXECUTABLE;
#endif
    return options;
}

std::unique_ptr<gui::Application> make_application(std::vector<sd_card_info::DeviceRecord> cards) {
    return std::make_unique<gui::Application>(application_options(std::move(cards)));
}

}  // namespace hotspot::testing
