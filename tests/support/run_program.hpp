#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace hotspot::testing {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program directly (no shell) with extra environment variables and
// returns its exit status and both output streams. Used to test the built
// executable the way a user runs it. With `interrupt_when`, the program gets
// SIGINT, as from the interrupt key (or `signal`), once its standard output
// holds that text.
ProgramResult run_program(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& interrupt_when = "", int signal = SIGINT);

}  // namespace hotspot::testing
