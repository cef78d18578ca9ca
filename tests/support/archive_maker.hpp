#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hotspot::testing {

// One member of an archive made for a test; names and link targets are
// written exactly as given, even where no archiver would produce them.
struct ArchiveItem {
    enum class Kind { file, directory, symlink, hardlink };
    std::string name;
    Kind kind = Kind::file;
    std::string data;  // a file's content
    std::string link;  // a link's target
};

ArchiveItem file_item(const std::string& name, const std::string& data);
ArchiveItem dir_item(const std::string& name);
ArchiveItem symlink_item(const std::string& name, const std::string& target);
ArchiveItem hardlink_item(const std::string& name, const std::string& target);

// Writes a ZIP file for a ".zip" name, else a tar file compressed as its name
// says (".tar.gz", ".tar.bz2", ".tar.xz"). With `store` a ZIP keeps its data
// uncompressed, so a test can find and damage it.
void make_archive(const std::filesystem::path& fpath, const std::vector<ArchiveItem>& items,
                  bool store = false);

}  // namespace hotspot::testing
