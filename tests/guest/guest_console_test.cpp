#include "guest/guest_console.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "guest/qemu.hpp"
#include "support/recording_logger.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAre;
using testing::RecordingLogger;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

TEST(BytesLiteral, WritesBytesAsALiteral) {
    EXPECT_EQ(bytes_literal("login: "), "b'login: '");
    EXPECT_EQ(bytes_literal("it's"), "b\"it's\"");
    EXPECT_EQ(bytes_literal("'\""), "b'\\'\"'");
    EXPECT_EQ(bytes_literal("a\\b\n\r\t\x1b\xc3\xa9~"), "b'a\\\\b\\n\\r\\t\\x1b\\xc3\\xa9~'");
}

// A console: what the test writes into it is what the wait reads, chunk by
// chunk as written (the pauses keep the writes apart).
class Console : public ::testing::Test {
  protected:
    void TearDown() override {
        if (writer_.joinable()) {
            writer_.join();
        }
    }

    // Writes each piece after a pause, on a thread of its own.
    void play(std::vector<std::string> pieces, std::chrono::milliseconds pause = 30ms) {
        writer_ = std::thread([this, pieces = std::move(pieces), pause] {
            for (const auto& piece : pieces) {
                std::this_thread::sleep_for(pause);
                ASSERT_EQ(::write(console_.write_fd(), piece.data(), piece.size()),
                          static_cast<ssize_t>(piece.size()));
            }
        });
    }

    std::optional<std::vector<std::string>> wait(std::string_view awaited,
                                                 std::chrono::milliseconds timeout,
                                                 bool want_chunks = false) {
        return wait_signal(console_.read_fd(), console_.write_fd(), awaited, timeout, want_chunks,
                           &logger_);
    }

    ConsoleStream console_;
    RecordingLogger logger_;
    std::thread writer_;
};

TEST_F(Console, PromptCountsOnlyAtTheEndOfAChunk) {
    play({"Booting\n", "raspberrypi login: \nmore", "\nraspberrypi login: "});
    EXPECT_EQ(wait("login: ", 2s), std::nullopt);
    EXPECT_THAT(logger_.texts("raw_std"),
                ElementsAre("Booting\n", "raspberrypi login: \nmore", "\nraspberrypi login: "));
}

TEST_F(Console, PromptMaySpanChunks) {
    play({"raspberrypi log", "in", ": "});
    EXPECT_EQ(wait("login: ", 2s), std::nullopt);
}

TEST_F(Console, TimeLimitCountsSilenceOnly) {
    // Printing for three time limits without a pause as long as one.
    std::vector<std::string> lines(12, "[  OK  ] Started something.\n");
    lines.emplace_back("login: ");
    play(lines, 50ms);
    EXPECT_EQ(wait("login: ", 200ms), std::nullopt);
}

TEST_F(Console, SilenceEndsTheWaitWithTheNotice) {
    play({"Booting\n"});
    const auto start = std::chrono::steady_clock::now();
    // The summary in words; the literal form among the details.
    EXPECT_THAT([&] { wait("login: ", 300ms); },
                ThrowsMessage<QemuException>(
                    "the guest's console did not show \"login: \" within 0.3 seconds of "
                    "silence: the guest did not finish booting (a master image this emulator "
                    "cannot start, or a machine too slow for the time limit). Run it again with "
                    "--verbose to see the guest's console"));
    EXPECT_THAT(logger_.texts("std"), ElementsAre("wait signal timeout: b'login: '"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_THAT(logger_.texts("raw_std"), ElementsAre("Booting\n", "\nQEMU boot timeout\n"));
}

TEST_F(Console, TimeOutCanHandBackTheChunks) {
    play({"pi\r\n", "garbage"});
    const auto chunks = wait("Password: ", 300ms, true);
    ASSERT_TRUE(chunks);
    EXPECT_THAT(*chunks, ElementsAre("pi\r\n", "garbage", "\nQEMU boot timeout\n"));
}

TEST_F(Console, ChunksCuttingACharacterAreNotShown) {
    // "é" is c3 a9: the first chunk ends inside it, the second starts inside it.
    play({"caf\xc3", "\xa9 ok\n", "r\xc3\xa9seau login: "});
    EXPECT_EQ(wait("login: ", 2s), std::nullopt);
    EXPECT_THAT(logger_.texts("raw_std"), ElementsAre("r\xc3\xa9seau login: "));
}

TEST_F(Console, EmulatorGoneStillWaitsForTheTimeLimit) {
    // The write end stays ours, so an emulator that ends leaves no end of
    // file: the wait ends like any silence.
    play({"Kernel panic - not syncing\n"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(wait("login: ", 300ms), QemuException);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(Console, EmulatorEndingEndsAWatchedWaitWithItsLastWords) {
    std::atomic<bool> ended = false;
    EmulatorWatch watch{
        [&]() -> std::optional<int> { return ended ? std::optional(1) : std::nullopt; },
        "qemu-system-arm"};
    // Its last words come just before it ends, and are read after.
    writer_ = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        const std::string text = "qemu-system-arm: Could not set up host forwarding rule\n";
        ASSERT_EQ(::write(console_.write_fd(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        ended = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(
        [&] {
            wait_signal(console_.read_fd(), console_.write_fd(), "login: ", 30s, false, &logger_,
                        &watch);
        },
        ThrowsMessage<QemuException>("The emulator stopped (exit status 1) before the guest was "
                                     "up: qemu-system-arm: Could not set up host forwarding rule"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THAT(logger_.texts("raw_std"),
                ElementsAre("qemu-system-arm: Could not set up host forwarding rule\n"));
}

TEST(EmulatorLastWords, TheEmulatorsOwnErrorElseTheLastLine) {
    const struct {
        const char* output;
        const char* words;
    } cases[] = {
        {"qemu: module audio-audio-pa not found\nqemu-system-arm: Invalid SD card size: 100 MiB\n"
         "SD card size has to be a power of 2, e.g. 128 MiB.\n\n",
         "qemu-system-arm: Invalid SD card size: 100 MiB"},
        {"Booting Linux\r\n[    2.1] Kernel panic - not syncing  \r\n\r\n  \r\n",
         "[    2.1] Kernel panic - not syncing"},
        {"no line end", "no line end"},
        {"\r\n \n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emulator_last_words(c.output, "qemu-system-arm"), c.words) << c.output;
    }
    EXPECT_EQ(emulator_stopped_message(-11, "while the guest shut down", "", "qemu-system-arm"),
              "The emulator stopped (killed by signal 11) while the guest shut down, printing "
              "nothing");
}

TEST_F(Console, DrainKeepsWhatCameLast) {
    ConsoleDrain drain(console_.read_fd());
    const std::string block(10000, 'x');
    ASSERT_EQ(::write(console_.write_fd(), block.data(), block.size()),
              static_cast<ssize_t>(block.size()));
    const std::string last = "\nqemu-system-arm: terminating on signal 15\n";
    ASSERT_EQ(::write(console_.write_fd(), last.data(), last.size()),
              static_cast<ssize_t>(last.size()));
    const std::string tail = drain.tail();
    EXPECT_TRUE(tail.ends_with(last));
    EXPECT_LT(tail.size(), block.size());
}

TEST_F(Console, DrainKeepsAWriterGoing) {
    ASSERT_EQ(::fcntl(console_.write_fd(), F_SETFL, O_NONBLOCK), 0);
    ConsoleDrain drain(console_.read_fd());
    // Four times a pipe's room: a writer would stop without the drain.
    const std::string block(65536, 'x');
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (written < 4 * block.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(console_.write_fd(), block.data(), block.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_GE(written, 4 * block.size());
}

}  // namespace
}  // namespace hotspot
