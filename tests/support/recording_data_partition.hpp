#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/mount.hpp"
#include "process/process.hpp"

namespace hotspot::testing {

// A data partition reached without any host tool: a folder stands in for
// the mounted file system (it keeps its files from one mount to the next,
// and a format empties it), and every operation is kept, in order. It can be
// told to fail an operation from its n-th call on, as a host tool would.
class RecordingDataPartition : public DataPartitionAccess {
  public:
    static constexpr const char* kDevice = "/dev/loop-recorded";

    struct Op {
        std::string kind;    // "attach", "format", "mount", "unmount", "release",
                             // "prepare" or "guess_next_device"
        std::string target;  // the image, the mount point or the device; may be empty
        std::optional<PartitionRange> range;
    };

    explicit RecordingDataPartition(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Calls of `kind` from the `from_call`-th (counted from 1) on raise
    // CheckCallException.
    void fail(const std::string& kind, int from_call = 1) { failing_[kind] = from_call; }

    std::string attach(const std::filesystem::path& image, Logger* /*logger*/,
                       const std::optional<PartitionRange>& range) override {
        record({"attach", image.string(), range});
        return kDevice;
    }
    void format(const std::filesystem::path& image, Logger* /*logger*/,
                const std::optional<PartitionRange>& range) override {
        record({"format", image.string(), range});
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    MountedPartition mount(const std::filesystem::path& image, Logger* /*logger*/,
                           const std::optional<PartitionRange>& range) override {
        record({"mount", image.string(), range});
        std::filesystem::create_directories(folder_);
        return {folder_.string(), kDevice};
    }
    void unmount(const std::optional<std::string>& mount_point, const std::string& device,
                 Logger* /*logger*/) override {
        record({"unmount", mount_point.value_or(device), std::nullopt});
    }
    void release(const std::string& device, Logger* /*logger*/) override {
        record({"release", device, std::nullopt});
    }
    void prepare(Logger* /*logger*/) override { record({"prepare", "", std::nullopt}); }
    std::optional<std::string> guess_next_device(Logger* /*logger*/) override {
        record({"guess_next_device", "", std::nullopt});
        return std::nullopt;
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& op : ops) {
            out.push_back(op.kind);
        }
        return out;
    }
    // The message a failing call of `kind` raises.
    static std::string failure(const std::string& kind) {
        return fmt::format("recorded {} failed", kind);
    }

    std::vector<Op> ops;

  private:
    void record(Op op) {
        const int call = ++calls_[op.kind];
        const std::string kind = op.kind;
        ops.push_back(std::move(op));
        const auto failing = failing_.find(kind);
        if (failing != failing_.end() && call >= failing->second) {
            throw CheckCallException(failure(kind));
        }
    }

    std::filesystem::path folder_;
    std::map<std::string, int> failing_;
    std::map<std::string, int> calls_;
};

}  // namespace hotspot::testing
