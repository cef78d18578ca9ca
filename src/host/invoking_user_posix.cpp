#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "fmt/format.h"
#include "host/invoking_user.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

// A whole decimal number from the environment; nothing for anything else.
std::optional<unsigned> id_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    unsigned id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return id;
}

class Returner {
  public:
    Returner(uid_t uid, gid_t gid, dev_t device, Logger* logger)
        : uid_(uid), gid_(gid), device_(device), logger_(logger) {}

    // `folder` is the user's already.
    void walk(const fs::path& folder) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::path path = it->path();
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_dev != device_) {
                continue;
            }
            if (st.st_uid == 0) {
                if (::lchown(path.c_str(), uid_, gid_) != 0) {
                    report(path, errno);
                    continue;
                }
                st.st_uid = uid_;
            }
            if (S_ISDIR(st.st_mode) && st.st_uid == uid_) {
                walk(path);
            }
        }
        if (error) {
            report(folder, error.value());
        }
    }

  private:
    void report(const fs::path& path, int error) {
        // One line is enough to say the files stay root's.
        if (!reported_ && logger_ != nullptr) {
            logger_->err(fmt::format("Cannot give {} back to the user who started the build: {}",
                                     path.string(), std::strerror(error)));
        }
        reported_ = true;
    }

    uid_t uid_;
    gid_t gid_;
    dev_t device_;
    Logger* logger_;
    bool reported_ = false;
};

}  // namespace

void return_to_invoking_user(const fs::path& folder, Logger* logger) {
    if (::geteuid() != 0) {
        return;
    }
    const auto uid = id_from_environment("SUDO_UID");
    const auto gid = id_from_environment("SUDO_GID");
    if (!uid || !gid || *uid == 0) {
        return;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != *uid) {
        return;
    }
    Returner(*uid, *gid, st.st_dev, logger).walk(folder);
}

}  // namespace hotspot
