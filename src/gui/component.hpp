#pragma once

#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotspot::gui {

// An id the interface description lacks, or an object of another kind.
class MissingObject : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The objects of the interface description, found by id and remembered, so
// that every lookup of an id gives the same object. Also holds the models
// the code makes itself, under their own ids.
class Component {
  public:
    // Loads the objects named in `first` (with their children), or the whole
    // description when none are named. Throws Glib::Error when the file
    // cannot be loaded.
    explicit Component(std::filesystem::path ui_file, const std::vector<Glib::ustring>& first = {});
    // Destroys the top-level windows it handed out.
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // The widget of that id, of kind T (a base class also serves).
    template <class T>
    T& widget(const std::string& id) {
        auto* found = dynamic_cast<T*>(find_widget(id));
        if (found == nullptr) {
            throw MissingObject("\"" + id + "\" is not of the expected kind");
        }
        return *found;
    }

    // A non-widget object of the description (a model, a filter), or one
    // stored with set_object.
    template <class T>
    Glib::RefPtr<T> object(const std::string& id) {
        auto found = Glib::RefPtr<T>::cast_dynamic(find_object(id));
        if (!found) {
            throw MissingObject("\"" + id + "\" is not of the expected kind");
        }
        return found;
    }

    // Loads more objects of the description, with their children.
    void load(const std::vector<Glib::ustring>& ids);
    // Called once when an id is not found, before giving up: the owner may
    // load the rest of the description then.
    void on_first_miss(std::function<void()> load_rest) { load_rest_ = std::move(load_rest); }

    void set_object(const std::string& id, const Glib::RefPtr<Glib::Object>& object);
    bool has_object(const std::string& id) const { return objects_.contains(id); }

  private:
    Gtk::Widget* find_widget(const std::string& id);
    Glib::RefPtr<Glib::Object> find_object(const std::string& id);

    // Runs load_rest_ once; says whether it did.
    bool load_rest();

    std::filesystem::path ui_file_;
    std::function<void()> load_rest_;
    Glib::RefPtr<Gtk::Builder> builder_;
    std::map<std::string, Gtk::Widget*> widgets_;
    std::map<std::string, Glib::RefPtr<Glib::Object>> objects_;
    std::vector<Gtk::Window*> windows_;
};

}  // namespace hotspot::gui
