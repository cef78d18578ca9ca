#pragma once

#include <gtkmm.h>

namespace hotspot::gui {

// Column records of the text models: the description's (languages, time
// zones, sizes) and the chooser's language list. A record with one column
// also reads the first column of a wider model.
struct OneTextColumn : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> text;
    OneTextColumn() { add(text); }
};

struct TwoTextColumns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> first;
    Gtk::TreeModelColumn<Glib::ustring> second;
    TwoTextColumns() {
        add(first);
        add(second);
    }
};

inline const OneTextColumn& one_text_column() {
    static const OneTextColumn columns;
    return columns;
}

inline const TwoTextColumns& two_text_columns() {
    static const TwoTextColumns columns;
    return columns;
}

}  // namespace hotspot::gui
