#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "content/content_choice.hpp"

namespace hotspot {

struct AdminAccount {
    std::string login;
    std::string pwd;
};

// The user's choices for one build, made once by the pipeline; the extra
// vars of the playbook and the homepage are both made from it.
struct BuildOptions {
    std::string name;
    std::string timezone;
    // The WiFi country as an ISO 3166 alpha-2 code, resolved by then; empty
    // for the world regulatory domain.
    std::string wifi_country;
    std::string language;
    std::string language_name;
    ContentChoice content;
    std::string wifi_pwd;  // empty for an open network
    std::optional<AdminAccount> admin_account;
    std::uint64_t disk_size = 0;
    std::optional<std::uint64_t> root_partition_size;
};

}  // namespace hotspot
