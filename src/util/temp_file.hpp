#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

// Temporary files of the system's temporary folder. Some hold passwords and a
// build often runs as root, so each one is created for its owner alone (0600,
// whatever the umask) unless its maker asks for another mode. Each stays on a
// process-wide list of live temporary files until it is removed here, so that
// a program that ends without unwinding can still remove what it made.
namespace hotspot {

inline constexpr std::filesystem::perms private_file_mode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Writes `contents` to a new file of the temporary folder whose name ends in
// `suffix`, with exactly `mode`, and gives its path; the caller removes it
// with remove_temp_file. Throws std::system_error when the file cannot be
// made or written, or once remove_live_temp_files has run.
std::filesystem::path write_temp_file(std::string_view contents, std::string_view suffix = "",
                                      std::filesystem::perms mode = private_file_mode);

// Removes a file made by write_temp_file and takes it off the live list.
std::error_code remove_temp_file(const std::filesystem::path& path) noexcept;

// A file made by write_temp_file, removed when the scope is left, whatever
// happened.
class TempFile {
  public:
    explicit TempFile(std::string_view contents, std::string_view suffix = "",
                      std::filesystem::perms mode = private_file_mode);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Removes the file now and gives the failure, if any.
    std::error_code remove() noexcept;

  private:
    std::filesystem::path path_;
    bool removed_ = false;
};

// Removes every live temporary file, for the paths that end the process
// without unwinding (std::_Exit after an interrupt). Safe from any thread
// while others make and remove temporary files. From then on no temporary
// file can be made, so none that a running thread makes later outlives the
// process.
void remove_live_temp_files() noexcept;

// Creates `path`, which must not exist yet, readable and writable by its
// owner alone, and writes `contents` into it; on a failure nothing is left.
// The file is not a live temporary file: the caller disposes of it. Throws
// std::system_error (EEXIST when the path exists).
void write_private_file(const std::filesystem::path& path, std::string_view contents);

// Private temporary folders (decoded branding files, for one), removed with
// everything in them when the object ends.
class TempFolders {
  public:
    TempFolders() = default;
    ~TempFolders();
    TempFolders(const TempFolders&) = delete;
    TempFolders& operator=(const TempFolders&) = delete;

    std::filesystem::path make();
    void remove_all();

  private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace hotspot
