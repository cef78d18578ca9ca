/*
 * Looks up interface objects by id through two caches, one for widgets and one for other objects.
 * A miss goes to the builder, then once to the owner's loader, and throws MissingObject if that
 * brings nothing. Windows found on the way are recorded for the destructor.
 */
#include "gui/component.hpp"

namespace hotspot::gui {

Component::Component(std::filesystem::path ui_file, const std::vector<Glib::ustring>& first)
    : ui_file_(std::move(ui_file)), builder_(Gtk::Builder::create()) {
    if (first.empty()) {
        builder_->add_from_file(ui_file_.string());
    } else {
        builder_->add_from_file(ui_file_.string(), first);
    }
}

void Component::load(const std::vector<Glib::ustring>& ids) {
    builder_->add_from_file(ui_file_.string(), ids);
}

bool Component::load_rest() {
    if (!load_rest_) {
        return false;
    }
    // Moved out and cleared before the call, so a lookup made inside the loader cannot start it
    // again.
    auto load = std::move(load_rest_);
    load_rest_ = nullptr;
    load();
    return true;
}

Component::~Component() {
    // Top-level windows from a builder belong to whoever fetched them.
    for (auto* window : windows_) {
        delete window;
    }
}

Gtk::Widget* Component::find_widget(const std::string& id) {
    if (auto found = widgets_.find(id); found != widgets_.end()) {
        return found->second;
    }
    // Asked first as an object: a widget lookup of a missing id is logged.
    if (!builder_->get_object(id) && load_rest()) {
        // Recurses at most once per installed loader: it is spent now, so a second miss falls
        // through to the throw.
        return find_widget(id);
    }
    Gtk::Widget* widget = nullptr;
    if (builder_->get_object(id)) {
        builder_->get_widget(id, widget);
    }
    if (widget == nullptr) {
        throw MissingObject("The interface description has no widget \"" + id + "\"");
    }
    // Cached ids return early above, so a window is recorded once and deleted once.
    widgets_.emplace(id, widget);
    if (auto* window = dynamic_cast<Gtk::Window*>(widget); window != nullptr) {
        windows_.push_back(window);
    }
    return widget;
}

Glib::RefPtr<Glib::Object> Component::find_object(const std::string& id) {
    if (auto found = objects_.find(id); found != objects_.end()) {
        return found->second;
    }
    auto object = builder_->get_object(id);
    if (!object && load_rest()) {
        return find_object(id);
    }
    if (!object) {
        throw MissingObject("The interface description has no object \"" + id + "\"");
    }
    objects_.emplace(id, object);
    return object;
}

void Component::set_object(const std::string& id, const Glib::RefPtr<Glib::Object>& object) {
    // Replaces an earlier entry, and hides a description object of the same id, since find_object
    // reads this map first.
    objects_[id] = object;
}

}  // namespace hotspot::gui
