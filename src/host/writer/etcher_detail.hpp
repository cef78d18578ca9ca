#pragma once

#include <filesystem>
#include <optional>

#include "util/logger.hpp"

// Helpers shared by the SD-card writer's files; not for other modules.
namespace hotspot::etcher_detail {

// Removes the tool's log file at the end of a write, whatever happened: with
// the failure logged when the write gets that far (remove()), silently when
// an error skipped it (the destructor).
class LogFileRemover {
  public:
    explicit LogFileRemover(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
    ~LogFileRemover();
    LogFileRemover(const LogFileRemover&) = delete;
    LogFileRemover& operator=(const LogFileRemover&) = delete;

    void remove(Logger& log);

  private:
    std::optional<std::filesystem::path> path_;
};

}  // namespace hotspot::etcher_detail
