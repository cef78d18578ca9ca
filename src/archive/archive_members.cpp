#include <fmt/format.h>

#include <cctype>
#include <map>
#include <set>

#include "archive/archive.hpp"

namespace hotspot {
namespace {

using Parts = std::vector<std::string>;

// As deep as the kernel follows links before giving up with ELOOP.
constexpr int max_link_depth = 40;

// The components of a member name or link target; "." and empty ones say
// nothing and are dropped.
Parts split_name(const std::string& name, bool windows) {
    Parts parts;
    std::string current;
    const auto flush = [&] {
        if (!current.empty() && current != ".") {
            parts.push_back(current);
        }
        current.clear();
    };
    for (const char c : name) {
        if (c == '/' || (windows && c == '\\')) {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return parts;
}

bool is_absolute_name(const std::string& name, bool windows) {
    if (name.empty()) {
        return false;
    }
    if (name[0] == '/') {
        return true;
    }
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(name[0])) != 0;
    return windows && (name[0] == '\\' || drive);
}

std::string join(const Parts& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

class MemberChecker {
  public:
    MemberChecker(const std::vector<ArchiveMember>& members, bool windows) : windows_(windows) {
        for (const auto& member : members) {
            const std::string key = join(parts_of(member.name), parts_of(member.name).size());
            if (member.kind == ArchiveMember::Kind::symlink) {
                declared_links_.insert(key);
                final_links_[key] = member.link;
            } else {
                // A later member of the same name replaces the link.
                final_links_.erase(key);
            }
        }
    }

    // Why the member would land outside the destination; empty when it is safe.
    std::string problem(const ArchiveMember& member) const {
        if (std::string why = path_problem(member.name); !why.empty()) {
            return why;
        }
        if (member.kind == ArchiveMember::Kind::hardlink) {
            if (!path_problem(member.link).empty()) {
                return fmt::format("hard link to {} outside the destination", member.link);
            }
        }
        if (member.kind == ArchiveMember::Kind::symlink) {
            Parts at = parts_of(member.name);
            if (!at.empty()) {
                at.pop_back();
            }
            if (!follow(at, member.link, 0)) {
                return fmt::format("link to {} points outside the destination", member.link);
            }
        }
        return {};
    }

  private:
    Parts parts_of(const std::string& name) const { return split_name(name, windows_); }

    // Tar follows a link of its own making when it writes below it; such
    // archives are never made by archiving a real tree, so none is allowed.
    std::string path_problem(const std::string& name) const {
        if (is_absolute_name(name, windows_)) {
            return "absolute path";
        }
        const Parts parts = parts_of(name);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "..") {
                return "'..' in its path";
            }
            if (i + 1 < parts.size() && declared_links_.count(join(parts, i + 1)) > 0) {
                return fmt::format("written through the link {}", join(parts, i + 1));
            }
        }
        return {};
    }

    // Moves `at` (a folder inside the destination) along `target` the way the
    // system resolves it once everything is extracted, through the links the
    // archive makes. False when it leaves the destination.
    bool follow(Parts& at, const std::string& target, int depth) const {
        if (depth > max_link_depth || is_absolute_name(target, windows_)) {
            return false;
        }
        for (const auto& part : parts_of(target)) {
            if (part == "..") {
                if (at.empty()) {
                    return false;
                }
                at.pop_back();
                continue;
            }
            at.push_back(part);
            const auto link = final_links_.find(join(at, at.size()));
            if (link != final_links_.end()) {
                at.pop_back();
                if (!follow(at, link->second, depth + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool windows_;
    std::set<std::string> declared_links_;
    std::map<std::string, std::string> final_links_;
};

}  // namespace

void check_archive_members(const std::vector<ArchiveMember>& members, bool windows_names) {
    const MemberChecker checker(members, windows_names);
    for (const auto& member : members) {
        if (const std::string why = checker.problem(member); !why.empty()) {
            throw UnsafeArchiveMember(
                fmt::format("Refusing to extract archive member {}: {}", member.name, why));
        }
    }
}

}  // namespace hotspot
