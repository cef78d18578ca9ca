/*
 * Builds an output file under a random hidden name in the destination's folder and renames it into
 * place on commit. Writes and skips test for cancellation first, then give the same bytes to the
 * optional digest and the sparse file, so the hash covers holes too. The destructor deletes
 * whatever was not committed. commit() empties file_, so nothing may be written, nor the size
 * asked, after it.
 */
#include "archive/pending_file.hpp"

#include <fmt/format.h>

#include <random>
#include <system_error>
#include <utility>

#include "util/restorations.hpp"

namespace fs = std::filesystem;

namespace hotspot {

namespace {

std::string restoration_key(const fs::path& temp) {
    return "partial file " + temp.string();
}

}  // namespace

PendingFile::PendingFile(fs::path final_path, Options options)
    : final_(std::move(final_path)), cancel_(options.cancel) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; !file_; ++attempt) {
        temp_ = final_.parent_path() / fmt::format(".{:016x}.part", random());
        try {
            file_.emplace(temp_, SparseFile::Open::create_new);
        } catch (const fs::filesystem_error& e) {
            // Only a name collision is retried, with a fresh random name; any other error, or the
            // hundredth collision, reaches the caller.
            if (e.code() != std::errc::file_exists || attempt == 99) {
                throw;
            }
        }
    }
    // The lambda holds its own copy of the path, so it does not depend on this object's lifetime.
    restorations::add(restoration_key(temp_), [temp = temp_] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    });
    if (options.sha256) {
        sha_ = std::make_unique<Sha256>();
    }
}

PendingFile::~PendingFile() {
    // Close first: Windows refuses to delete a file that is still open this way.
    file_.reset();
    if (!done_) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
    restorations::remove(restoration_key(temp_));
}

void PendingFile::check_cancel() const {
    if (cancel_ != nullptr && cancel_->cancelled()) {
        throw ExtractionCancelled(
            fmt::format("Writing {} was cancelled", final_.filename().string()));
    }
}

void PendingFile::write(const char* data, std::size_t size) {
    check_cancel();
    if (sha_) {
        sha_->update(data, size);
    }
    file_->write(data, size);
}

void PendingFile::skip(std::uint64_t size) {
    check_cancel();
    if (sha_) {
        sha_->update_zeros(size);
    }
    file_->write_zeros(size);
}

std::string PendingFile::sha256() {
    if (!sha_) {
        throw std::logic_error("PendingFile: no digest was asked for");
    }
    return sha_->hex_digest();
}

void PendingFile::commit() {
    file_->close();
    file_.reset();
    // If the rename throws, done_ stays false and the destructor removes the temporary file.
    fs::rename(temp_, final_);
    done_ = true;
}

}  // namespace hotspot
