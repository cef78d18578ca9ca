// The window's tests run against their own X server; listing them (as CTest
// does to discover them) needs none.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <iostream>
#include <optional>

#include "support/x_session.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::optional<hotspot::testing::XSession> session;
    try {
        session.emplace();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "GTK cannot open the display\n";
        return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    // Revealers and stacks then reach their end state at once.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    return RUN_ALL_TESTS();
}
