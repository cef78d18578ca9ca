#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "content/catalog.hpp"
#include "gui/application.hpp"
#include "gui/window_helpers.hpp"
#include "host/sd_card/sd_card_info.hpp"
#include "support/scoped_override.hpp"

namespace hotspot::testing {

// The window's widget of description id `id`.
template <class T>
T& w(gui::Application& app, const std::string& id) {
    return app.component().widget<T>(id);
}

// One catalog of `count` packages "package0000", ...: names in reverse
// order of their ids (so that sorting shows), sizes of 10 MB and up, and
// languages cycling through English, French, Spanish, English with French,
// and a code that is no ISO 639-3 code. Every tenth has no description.
Catalogs make_catalogs(std::size_t count);

// The process's catalog cache (what a build's package lookups read) set to
// `catalogs` while it lives.
class ScopedCatalogs {
  public:
    explicit ScopedCatalogs(Catalogs catalogs) : guard_(set_catalog_cache, std::move(catalogs)) {}

  private:
    ScopedOverride<std::optional<Catalogs>> guard_;
};

// Error messages recorded, in order, instead of shown while it lives.
class ErrorMessages {
  public:
    ErrorMessages();
    ~ErrorMessages();
    ErrorMessages(const ErrorMessages&) = delete;
    ErrorMessages& operator=(const ErrorMessages&) = delete;

    std::vector<std::pair<std::string, std::string>> shown;  // (title, message)
    std::vector<std::string> titles() const;

  private:
    gui::ErrorSink previous_;
};

// A card of the SD-card list as the Linux query gives it.
sd_card_info::DeviceRecord card_record(const std::string& device, std::uint64_t size);

// What make_application makes the window with, for a test to change first:
// the built program as the tool dialogs' child.
gui::ApplicationOptions application_options(std::vector<sd_card_info::DeviceRecord> cards = {});

// The window over the shipped description, with no catalog fetch at start
// and `cards` as the host's removable disks.
std::unique_ptr<gui::Application> make_application(
    std::vector<sd_card_info::DeviceRecord> cards = {});

}  // namespace hotspot::testing
