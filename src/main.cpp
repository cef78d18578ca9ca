/*
 * Passes the command line and the window's entry function to the dispatcher, whose result becomes
 * the exit status.
 */
#include <string>
#include <vector>

#include "console/dispatcher.hpp"
#include "gui/application.hpp"

int main(int argc, char** argv) {
    return hotspot::dispatch(std::vector<std::string>(argv, argv + argc),
                             hotspot::gui::window_main);
}
