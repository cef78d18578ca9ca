#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Pure readers of what aria2c prints on its standard output. aria2c is always
// given a pipe, so it ends its lines with "\n" and never colours them; the
// callers strip each line of surrounding white space first.
namespace hotspot {

// The once-a-second summary, with --human-readable=false:
//   [#06918d 1048576B/5000000B(20%) CN:1 DL:529584B ETA:7s]
// with --human-readable=true:
//   [#13c2ef 2.0MiB/3.0GiB(0%) CN:1 DL:688KiB ETA:1h16m2s]
// and when the server sent no length:
//   [#7cd6b2 2113536B/0B CN:1 DL:1053082B]
bool is_progress_summary(std::string_view line);

// Downloaded and total bytes of a summary; (1, -1) when it shows no byte
// counts (human-readable units).
std::pair<std::int64_t, std::int64_t> parse_progress_bytes(const std::string& line);

// The path column of a completed entry of the result table:
//   gid   |stat|avg speed  |  %|path/URI
//   ======+====+===========+===+==========================================
//   78931f|OK  |        n/a|100|[MEMORY]wanted.zim
//   106945|OK  |    83MiB/s|100|out/sub/other_name.zim
// Nothing for other lines, other states (ERR, INPR) and the in-memory
// metalink itself.
std::optional<std::string> parse_completed_path(std::string_view line);

// A metalink names its own file. aria2c writes it as <download folder>/<name>
// and reports that path (relative to our working folder unless the folder is
// absolute). Gives the file in `folder`; a reported path that does not lie
// directly in `folder` (absolute elsewhere, climbing out with "..", nested)
// raises std::runtime_error, so nothing outside the download folder is ever
// moved.
std::filesystem::path metalink_target(const std::string& reported,
                                      const std::filesystem::path& folder);

}  // namespace hotspot
