#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "archive/sparse_file.hpp"
#include "util/cancel.hpp"
#include "util/sha256.hpp"

namespace hotspot {

// An extraction stopped because its build was cancelled.
class ExtractionCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file written under a hidden temporary name beside its final place,
// through SparseFile: it takes the final name only once complete, and is
// removed otherwise, also when an interrupt ends the program before the
// stack unwinds.
class PendingFile {
  public:
    struct Options {
        bool sha256 = false;            // take the digest of what is written
        CancelEvent* cancel = nullptr;  // checked at every write
    };

    explicit PendingFile(std::filesystem::path final_path)
        : PendingFile(std::move(final_path), {}) {}
    PendingFile(std::filesystem::path final_path, Options options);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Its blocks of zeros become holes where the file system has them.
    void write(const char* data, std::size_t size);
    // Leaves `size` bytes of zeros, as a hole where possible.
    void skip(std::uint64_t size);

    std::uint64_t size() const { return file_->size(); }
    const std::filesystem::path& final_path() const { return final_; }
    // The digest of everything written; only with Options::sha256, once.
    std::string sha256();

    // Sets the length, closes the file and gives it its final name.
    void commit();

  private:
    void check_cancel() const;

    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::optional<SparseFile> file_;
    std::unique_ptr<Sha256> sha_;
    CancelEvent* cancel_ = nullptr;
    bool done_ = false;
};

}  // namespace hotspot
