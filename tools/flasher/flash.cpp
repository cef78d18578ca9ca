/*
 * Writes one image onto several cards at once and turns what became of each into a line of output
 * and the exit code. flash() opens the image and the targets, asks for confirmation, probes block
 * devices, then follows a Plan that splits the image into head, data and holes. The head and holes
 * are zeroed, the data is fanned out, the head is written, and the result is read back if asked
 * for. State travels in the vector of Card: a step that fails on one card sets its error, and
 * later steps skip it. An Interrupted ends the work on all of them.
 */
#include "flash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "copier.hpp"
#include "image_map.hpp"
#include "probe.hpp"
#include "progress.hpp"
#include "target.hpp"

namespace hotspot::flasher {
namespace {

// The partition table and boot code live in the first MiB: it is zeroed
// first and written last, so an unfinished write leaves a card with no
// valid table at all.
constexpr std::uint64_t kHead = 1 << 20;
// Blocks read back inside the image's holes, to catch a device that
// acknowledged its zero-out and kept its old data.
constexpr std::size_t kHoleSamples = 64;
// Two writes in flight per card: devices that queue requests (a USB reader
// with command queueing, a loop device) take the second while doing the first.
constexpr std::size_t kWriteLanes = 2;

using Clock = std::chrono::steady_clock;

// Owns the descriptor of the open image for the whole run. Copying is deleted because two owners
// would close the same descriptor twice.
class Image {
  public:
    explicit Image(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            throw FlashError(
                fmt::format("Cannot read the image {}: {}", path, std::strerror(errno)));
        }
        // Only a regular file has an st_size that is the length of its content, and the whole plan
        // is built on that length.
        if (!S_ISREG(st.st_mode)) {
            throw FlashError(fmt::format("The image {} is not a file", path));
        }
        if (st.st_size == 0) {
            throw FlashError(fmt::format("The image {} is empty", path));
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~Image() { ::close(fd_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

  private:
    int fd_;
    std::uint64_t size_ = 0;
};

// The state of one device, from opening to the final report. The copier is built over *target, and
// members are destroyed in reverse order, so it goes before the target it works on.
struct Card {
    std::string path;
    std::unique_ptr<Target> target;
    std::unique_ptr<Copier> copier;
    std::string error;  // set once the card failed
    // Set just before the first zeroing, not after it, so that a stop in the middle is reported as
    // a partly written card.
    bool touched = false;
    bool table_written = false;
    Clock::time_point finished;

    bool failed() const { return !error.empty(); }
};

// One progress line for every card still being written: the slowest one's.
class Board {
  public:
    // A card that failed before this phase starts out not live, otherwise its count of 0 would
    // hold the line at 0 for the whole phase.
    Board(std::string phase, std::uint64_t total, const std::vector<Card>& cards)
        : reporter_(std::move(phase), total, stdout), done_(cards.size(), 0) {
        for (const Card& card : cards) {
            live_.push_back(!card.failed());
        }
    }
    // Called from the threads of several cards, and from both write lanes of one card, so the
    // counts and the reporter are only touched under the mutex.
    void add(std::size_t card, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        done_[card] += bytes;
        report();
    }
    void drop(std::size_t card) {
        std::lock_guard lock(mutex_);
        live_[card] = false;
        report();
    }
    void finish() {
        std::lock_guard lock(mutex_);
        reporter_.finish();
    }

  private:
    // The caller holds the mutex. With counts of 30, 10 and 20 where the second card was dropped,
    // the line shows 20; with no live card left it is not updated.
    void report() {
        std::optional<std::uint64_t> slowest;
        for (std::size_t i = 0; i < done_.size(); ++i) {
            if (live_[i]) {
                slowest = std::min(slowest.value_or(done_[i]), done_[i]);
            }
        }
        if (slowest) {
            reporter_.update(*slowest);
        }
    }

    std::mutex mutex_;
    ProgressReporter reporter_;
    std::vector<std::uint64_t> done_;
    std::vector<bool> live_;
};

// Runs `work` for every card still in the game, each on a thread of its
// own; a card whose work fails gets the error and is left out from then on.
// A stop ends every card's work and is raised once all have ended.
template <class Work>
void on_each_card(std::vector<Card>& cards, Board* board, const Work& work) {
    std::vector<std::thread> threads;
    // The only flag the threads share: a stop is not the failure of one card, so it is kept apart
    // from the cards' errors.
    std::atomic<bool> interrupted{false};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (cards[i].failed()) {
            continue;
        }
        // The index is captured by value because the loop changes it while the thread runs. Each
        // thread writes only its own card's error, which is read again after the join, so the
        // errors need no lock.
        threads.emplace_back([&, i] {
            try {
                work(i, cards[i]);
            } catch (const Interrupted&) {
                // Has to come before the std::exception handler: Interrupted derives from it and
                // would otherwise be recorded as this card's failure.
                interrupted.store(true);
            } catch (const std::exception& e) {
                cards[i].error = e.what();
                if (board != nullptr) {
                    board->drop(i);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    if (interrupted.load()) {
        throw Interrupted();
    }
}

// Gives one Card per device, in the order given, whether or not it could be opened: a FlashError
// is stored in the card instead of ending the run, so the other devices still get written.
std::vector<Card> open_cards(const std::vector<std::string>& devices, std::uint64_t image_size) {
    std::vector<Card> cards;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const auto& device : devices) {
        Card card;
        card.path = device;
        try {
            struct stat st {};
            if (::stat(device.c_str(), &st) == 0) {
                // A block device is known by its device number, so a symbolic link or a second
                // node for the same disk counts as the same one. Anything else is known by file
                // system and inode. Writing one target from two cards would mix their zeroing and
                // their writes.
                const auto id = S_ISBLK(st.st_mode) ? std::pair<dev_t, ino_t>{st.st_rdev, 0}
                                                    : std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
                const auto earlier = std::find(seen.begin(), seen.end(), id);
                if (earlier != seen.end()) {
                    const auto& first = devices[static_cast<std::size_t>(earlier - seen.begin())];
                    throw FlashError(first == device
                                         ? fmt::format("{} is given twice", device)
                                         : fmt::format("{} is {} given again", device, first));
                }
                seen.push_back(id);
            } else {
                seen.emplace_back(0, 0);
            }
            card.target = std::make_unique<Target>(device);
            if (card.target->size() < image_size) {
                throw FlashError(
                    fmt::format("{} is too small for the image: it holds {}, the image needs {}",
                                device, exact_size(card.target->size()), exact_size(image_size)));
            }
        } catch (const FlashError& e) {
            card.error = e.what();
            // A card that failed while opening has no target, so code that reaches for card.target
            // must check failed() first.
            card.target.reset();
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

bool any_live(const std::vector<Card>& cards) {
    return std::any_of(cards.begin(), cards.end(), [](const Card& c) { return !c.failed(); });
}

// Lists the cards still in the game, separated by commas. The skip of failed cards also keeps the
// size lookup away from a null target.
std::string live_list(const std::vector<Card>& cards, bool with_sizes) {
    std::string list;
    for (const Card& card : cards) {
        if (card.failed()) {
            continue;
        }
        list += list.empty() ? "" : ", ";
        list += with_sizes ? fmt::format("{} ({})", card.path, human_size(card.target->size()))
                           : card.path;
    }
    return list;
}

// Each card by its path, size and model: a path alone does not tell a
// card from the disk beside it.
std::string confirmation_question(const std::string& image, const std::vector<Card>& cards) {
    std::string lines;
    int live = 0;
    for (const Card& card : cards) {
        if (!card.failed()) {
            lines += fmt::format("  {}: {}, {}\n", card.path, human_size(card.target->size()),
                                 card_model(card.path));
            ++live;
        }
    }
    return fmt::format("Everything on {} will be lost:\n{}Write {} onto {}? [y/N] ",
                       live > 1 ? "these cards" : "this card", lines, image,
                       live > 1 ? "them" : "it");
}

// Returns only when the write may go on; a refusal is thrown as a FlashError, which leaves flash()
// before any card is probed or written.
void confirm(const Options& options, const std::vector<Card>& cards) {
    if (options.yes) {
        return;
    }
    // Without a terminal there is nobody to answer, so a script has to state its consent with the
    // option.
    if (::isatty(STDIN_FILENO) != 1) {
        throw FlashError("Refusing to write without a confirmation: pass -y");
    }
    std::cout << confirmation_question(options.image, cards) << std::flush;
    std::string answer;
    // At end of input the answer stays empty, which counts as a no, like anything but the three
    // accepted words.
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
        throw FlashError("Cancelled: nothing was written");
    }
}

void refuse_counterfeits(std::vector<Card>& cards) {
    on_each_card(cards, nullptr, [](std::size_t, Card& card) {
        // A target that is a plain file has no reported capacity to doubt, so it is not probed.
        if (!card.target->is_block_device()) {
            return;
        }
        if (const auto found = probe_capacity(*card.target)) {
            throw FlashError(fmt::format(
                "{} reports {} but only about {} of it keeps what is written there: it looks "
                "like a counterfeit card. Nothing was written onto it",
                card.path, human_size(card.target->size()), human_size(*found)));
        }
    });
}

// Offsets of single blocks spread over the holes, in order.
std::vector<std::uint64_t> hole_samples(const std::vector<Range>& holes, std::uint64_t block) {
    std::uint64_t total = 0;
    for (const Range& h : holes) {
        total += h.size();
    }
    std::vector<std::uint64_t> samples;
    if (total == 0) {
        return samples;
    }
    std::size_t hole = 0;
    std::uint64_t before = 0;  // hole bytes before `hole`
    for (std::size_t k = 0; k < kHoleSamples; ++k) {
        const std::uint64_t t = total / kHoleSamples * k;
        // The points only grow, so one pass over the holes is enough. It cannot run past the last
        // hole, since t stays below the total.
        while (t >= before + holes[hole].size()) {
            before += holes[hole].size();
            ++hole;
        }
        // Rounding down to a block can land before the hole begins, or on the block sampled last;
        // the check drops both, along with a block that would reach past the hole's end. There may
        // thus be fewer samples than kHoleSamples.
        const std::uint64_t at = (holes[hole].begin + (t - before)) / block * block;
        if (at >= holes[hole].begin && at + block <= holes[hole].end &&
            (samples.empty() || at > samples.back())) {
            samples.push_back(at);
        }
    }
    return samples;
}

// The image cut by the order of writing. The head, data and holes are disjoint and together cover
// the image once, which is what lets the progress of a write add up to the image's size.
struct Plan {
    Range head;
    std::vector<Range> data;   // beyond the head
    std::vector<Range> holes;  // beyond the head
    std::uint64_t data_bytes = 0;
};

// For a 4 MiB image with data in its first 2 MiB, the head is [0, 1 MiB), the data [1 MiB, 2 MiB),
// the holes [2 MiB, 4 MiB) and data_bytes 2 MiB. An image shorter than kHead is all head, with no
// data or holes beyond it.
Plan plan_for(const Image& image) {
    const ImageMap map = map_image(image.fd(), image.size());
    Plan plan;
    plan.head = {0, std::min(kHead, image.size())};
    plan.data = clip(map.data, {plan.head.end, image.size()});
    plan.holes = clip(map.holes, {plan.head.end, image.size()});
    // The head counts in full even where the image has a hole in it, since it is written and
    // verified as a whole.
    plan.data_bytes = plan.head.size();
    for (const Range& r : plan.data) {
        plan.data_bytes += r.size();
    }
    return plan;
}

// Said before the write, so that a card that takes as long as a full write
// does not look stuck: most USB card readers have no zero-out command. Found
// by zeroing the first block of the image's free space, which is to be
// zeroed anyway.
void note_slow_zeroing(const Plan& plan, std::vector<Card>& cards) {
    std::uint64_t holes = 0;
    for (const Range& hole : plan.holes) {
        holes += hole.size();
    }
    for (Card& card : cards) {
        // With a nonzero total there is at least one hole, so front() below is valid.
        if (card.failed() || holes == 0) {
            continue;
        }
        const std::uint64_t block = card.target->alignment();
        if (!card.target->zero_natively(plan.holes.front().begin, block)) {
            std::cout << fmt::format(
                             "Note: {} has no command to zero its free space: the {} the image "
                             "leaves free are written as zeros",
                             card.path, human_size(holes))
                      << std::endl;
        }
    }
}

// Runs in three stages that must keep their order: zero the old table and the holes, write the
// data, then write the head. Each stage ends for all cards before the next begins, and a card that
// fails in one is left out of those after it.
void write_cards(const Image& image, const Plan& plan, std::vector<Card>& cards,
                 DigestTable& written, const std::atomic<bool>& stop) {
    Board board("Flashing", image.size(), cards);
    // The old table goes first, so a card never shows one that lies about
    // what is being written behind it; then the holes.
    on_each_card(cards, &board, [&](std::size_t i, Card& card) {
        card.touched = true;
        const OnProgress progress = [&, i](std::uint64_t n) { board.add(i, n); };
        card.copier->zero(plan.head, [](std::uint64_t) {});  // counted when written
        for (const Range& hole : plan.holes) {
            card.copier->zero_out(hole, progress);
        }
    });
    // The fan-out numbers its users from 0 without gaps, so this maps them back to cards. If card
    // 1 of three failed while zeroing, users is {0, 2} and user 1 is card 2.
    std::vector<std::size_t> users;
    std::size_t alignment = 4096;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i].failed()) {
            users.push_back(i);
            // All cards are written from the same buffers, so these must suit the strictest
            // device.
            alignment = std::max(alignment, cards[i].target->alignment());
        }
    }
    const auto errors =
        Fanout(plan.data, users.size(), alignment, kWriteLanes)
            .run(
                [&](Chunk& chunk) {
                    if (stop.load()) {
                        throw Interrupted();
                    }
                    chunk.valid =
                        pread_all(image.fd(), chunk.data, chunk.length, chunk.offset, "the image");
                    // A short read means the source itself is unusable, so this is thrown from the
                    // filling side and ends the run for every card.
                    if (chunk.valid < chunk.length) {
                        throw FlashError(
                            "The image ended before its size: was it changed meanwhile?");
                    }
                    // Recorded while the chunk is in memory, in the table every copier was given,
                    // so the digests come from the same single read of the image as the data
                    // written.
                    written.put(chunk.offset, chunk.length, digest_of(chunk.data, chunk.length));
                },
                [&](std::size_t user, const Chunk& chunk) {
                    cards[users[user]].copier->put_chunk(chunk.offset, chunk.data, chunk.length);
                    board.add(users[user], chunk.length);
                });
    // The fan-out hands back each user's failure instead of throwing it. Rethrowing here gets the
    // message out of the exception_ptr and into the card, so the last stage skips it.
    for (std::size_t user = 0; user < users.size(); ++user) {
        if (errors[user]) {
            try {
                std::rethrow_exception(errors[user]);
            } catch (const std::exception& e) {
                cards[users[user]].error = e.what();
                board.drop(users[user]);
            }
        }
    }
    on_each_card(cards, &board, [&](std::size_t i, Card& card) {
        // The data has to be on the card before the head: a table that arrived first would make a
        // card look complete while its data could still be lost.
        card.copier->sync();
        card.copier->write(plan.head, [&, i](std::uint64_t n) { board.add(i, n); });
        card.table_written = true;
        card.finished = Clock::now();
    });
    if (any_live(cards)) {
        board.finish();
    }
}

void validate_cards(const Plan& plan, std::vector<Card>& cards) {
    Board board("Validating", plan.data_bytes, cards);
    // The same ranges that data_bytes was summed from, so the progress ends at its total. They
    // stay in order, as the head comes before all the data.
    std::vector<Range> written{plan.head};
    written.insert(written.end(), plan.data.begin(), plan.data.end());
    on_each_card(cards, &board, [&](std::size_t i, Card& card) {
        if (const auto at =
                card.copier->verify(written, [&, i](std::uint64_t n) { board.add(i, n); })) {
            throw FlashError(fmt::format("Validation failed: {} differs from the image at byte {}",
                                         card.path, *at));
        }
        // The holes are only sampled, as reading them in full would cost as much as reading the
        // whole card. These blocks are not counted in the progress.
        const auto samples = hole_samples(plan.holes, card.target->alignment());
        if (const auto at = card.copier->verify_zeros(samples)) {
            throw FlashError(fmt::format(
                "Validation failed: {} does not read as zeros at byte {}, where the image holds "
                "none",
                card.path, *at));
        }
        // Replaces the time set after the write, so the reported duration includes validation.
        card.finished = Clock::now();
    });
    if (any_live(cards)) {
        board.finish();
    }
}

// One line per card: what it got, or why it failed.
int report(const Options& options, const std::vector<Card>& cards, Clock::time_point started) {
    bool any_failed = false;
    for (const Card& card : cards) {
        if (card.failed()) {
            any_failed = true;
            std::cerr << "Error: " << card.error << std::endl;
        } else {
            const std::chrono::duration<double> took = card.finished - started;
            std::cout << fmt::format("Done: {} written onto {}{} in {:.1f} s", options.image,
                                     card.path, options.validate ? " and validated" : "",
                                     took.count())
                      << std::endl;
        }
    }
    return any_failed ? 1 : 0;
}

// A failure that came before the stop is still reported as that card's error; the rest are told
// apart by how far they got.
void report_stop(const std::vector<Card>& cards) {
    for (const Card& card : cards) {
        if (card.failed()) {
            std::cerr << "Error: " << card.error << std::endl;
        } else if (!card.touched) {
            std::cerr << fmt::format("Stopped: nothing was written onto {}", card.path)
                      << std::endl;
        } else {
            std::cerr << (card.table_written
                              ? fmt::format("Stopped: {} was written but not validated", card.path)
                              : fmt::format(
                                    "Stopped: {} is partly written and has no partition table",
                                    card.path))
                      << std::endl;
        }
    }
}

}  // namespace

// Failures of single cards end up in the report, while an error about the image or the
// confirmation is thrown to the caller.
int flash(const Options& options, const std::atomic<bool>& stop, const std::atomic<int>& signal) {
    Image image(options.image);
    std::vector<Card> cards = open_cards(options.devices, image.size());
    if (any_live(cards)) {
        confirm(options, cards);
    }
    const auto started = Clock::now();  // the time of each card, the question left out
    DigestTable written;
    for (Card& card : cards) {
        if (!card.failed()) {
            // Built only now that the vector is complete. The target is held by pointer, so it
            // stays where it is even if its Card is moved.
            card.copier = std::make_unique<Copier>(image.fd(), *card.target, written, stop);
        }
    }
    try {
        refuse_counterfeits(cards);
        // Also the way out when no device could be opened: the confirmation and the probe were
        // skipped, and the errors are all there is to report.
        if (!any_live(cards)) {
            return report(options, cards, started);
        }
        const Plan plan = plan_for(image);
        std::cout << fmt::format("Writing {} ({}, {} of data) onto {}", options.image,
                                 human_size(image.size()), human_size(plan.data_bytes),
                                 live_list(cards, true))
                  << std::endl;
        note_slow_zeroing(plan, cards);
        write_cards(image, plan, cards, written, stop);
        if (options.validate && any_live(cards)) {
            validate_cards(plan, cards);
        }
        // Comes last, when the new table is in place. A failure here still marks the card as
        // failed.
        if (options.reread) {
            on_each_card(cards, nullptr,
                         [](std::size_t, Card& card) { card.target->reread_partition_table(); });
        }
    } catch (const Interrupted&) {
        report_stop(cards);
        // The usual shell convention for a death by signal: SIGINT, which is 2, gives 130.
        return 128 + signal.load();
    }
    return report(options, cards, started);
}

}  // namespace hotspot::flasher
