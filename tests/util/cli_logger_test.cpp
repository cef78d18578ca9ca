#include "util/cli_logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CLILoggerToAFile, HeldBackLinesArriveSoonAndAllAtTheEnd) {
    testing::ScratchFolder folder;
    const auto file = folder.path() / "build.log";
    std::string expected;
    {
        std::ofstream out(file);
        CLILogger logger(out);
        logger.std("Call: ['qemu-img', 'info']");
        // Flushed by the logger itself, while it lives and nothing else is logged.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (read_file(file).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(read_file(file), "Call: ['qemu-img', 'info']\n");

        expected = "Call: ['qemu-img', 'info']\n";
        for (int i = 0; i < 5000; ++i) {
            logger.ansible(std::to_string(i));
            expected += std::to_string(i) + "\n";
        }
        logger.raw_std("tail without a line end");
        expected += "tail without a line end";
    }
    EXPECT_EQ(read_file(file), expected);
}

}  // namespace
}  // namespace hotspot
