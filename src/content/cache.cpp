/*
 * Decides which entries of the cache folder are worth keeping, and lists, cleans or resets the
 * folder. analyze() gives the verdict on one entry by comparing its name and SHA-256 with the
 * known contents and the catalogs. Listing and cleaning both receive these verdicts through
 * get_analyzed_cache_files, so the entries listed as R are those a clean tries to remove. A reset
 * ignores the verdicts and empties the folder, except for a master image it may move out and back.
 * Cleaning and resetting measure the folder before and after, to report the difference.
 */
#include "content/cache.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "util/files.hpp"
#include "util/humanize.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The file's SHA-256, computed at most once and only when asked.
class LazyChecksum {
  public:
    explicit LazyChecksum(fs::path path) : path_(std::move(path)) {}
    const std::string& get() {
        if (!value_) {
            value_ = get_checksum(path_);
        }
        return *value_;
    }

  private:
    fs::path path_;
    // Empty until the first get(). analyze() passes one instance to both label functions, so a
    // file compared with contents and then with packages is still read only once.
    std::optional<std::string> value_;
};

std::string upper(std::string text) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A missing key, or a value that is a list or a map, gives an empty string, so an incomplete
// catalog entry is compared like the others instead of raising.
std::string scalar(const YAML::Node& node, const char* key) {
    const YAML::Node value = node[key];
    return value && value.IsScalar() ? value.Scalar() : "";
}

// A catalog package the file is: "package_{langid}-{version}.{ext}", or the
// "{langid}.{ext}" name under which builds store packages, with a matching
// SHA-256. Builds reuse the latter, so a clean must not take it away.
std::optional<std::string> package_label(Logger* logger, const std::string& fname,
                                         LazyChecksum& sum) {
    const auto catalogs = get_catalogs(logger);
    if (!catalogs) {
        return std::nullopt;
    }
    const bool published_form = fname.starts_with("package_");
    for (const auto& catalog : *catalogs) {
        for (const auto& entry : catalog["all"]) {
            const auto id = entry.first.as<std::string>();
            // Copies of a YAML::Node share their data, so this is the catalog's own entry and not
            // a separate one. ext and langid are read from it only after the call below.
            YAML::Node package = entry.second;
            store_ext_and_langid(package, id);
            const std::string ext = scalar(package, "ext");
            const std::string langid = scalar(package, "langid");
            // With langid "a.en", version "3" and ext "zip", a published file must be called
            // package_a.en-3.zip and a stored one a.en.zip.
            const std::string expected =
                published_form
                    ? fmt::format("package_{}-{}.{}", langid, scalar(package, "version"), ext)
                    : fmt::format("{}.{}", langid, ext);
            // The name is compared first, so the file is hashed only once a package of that name
            // turns up.
            if (expected == fname && sum.get() == scalar(package, "sha256sum")) {
                return fmt::format("{}: {}", upper(ext), langid);
            }
        }
    }
    return std::nullopt;
}

// Gives the key of the content record whose name and checksum both fit the file. A record without
// a checksum cannot match, and the file is hashed only when the name fits.
std::optional<std::string> contents_label(const std::string& fname, LazyChecksum& sum) {
    for (const auto& [key, record] : CONTENTS()) {
        if (record.name == fname && record.checksum && *record.checksum == sum.get()) {
            return key;
        }
    }
    return std::nullopt;
}

// Looks at the name alone. Together with an empty contents_label this tells a file that has a
// content's name but not its recorded data from a file unknown to the contents.
bool names_a_content(const std::string& fname) {
    return std::any_of(CONTENTS().begin(), CONTENTS().end(),
                       [&](const auto& item) { return item.second.name == fname; });
}

// A link whose target cannot be reached (dangling, or a loop of links) holds
// no content: it is removable and measures nothing.
bool is_broken_link(const fs::directory_entry& entry) {
    std::error_code error;
    // is_symlink looks at the link itself while status follows it. The error_code overloads keep a
    // loop of links from throwing; its status then counts as not existing.
    return entry.is_symlink(error) && !fs::exists(entry.status(error));
}

CacheFileDetails analyze(Logger* logger, const fs::directory_entry& entry) {
    CacheFileDetails d;
    d.fname = entry.path().filename().string();
    // Has to come before the size is taken: file_size() throws on a link that leads nowhere.
    if (is_broken_link(entry)) {
        return d;
    }
    d.isdir = entry.is_directory();
    d.size = d.isdir ? get_folder_size(entry.path()) : entry.file_size();
    // Aliens are kept without any match: folders, and .zim files not named as published packages.
    // So my.zim stays whatever it holds, while package_a.en-3.zim needs a matching catalog entry.
    d.alien = d.isdir || (d.fname.ends_with(".zim") && !d.fname.starts_with("package_"));
    if (!d.isdir) {
        LazyChecksum sum(entry.path());
        if (d.fname.starts_with("package_")) {
            d.latest = package_label(logger, d.fname, sum);
        } else {
            d.latest = contents_label(d.fname, sum);
            // A file bearing a content's name is not tried as a package: if its checksum differs
            // from the recorded one it stays without a label, and so becomes removable unless it
            // is alien.
            if (!d.latest && !names_a_content(d.fname)) {
                d.latest = package_label(logger, d.fname, sum);
            }
        }
    }
    d.keep = d.alien || d.latest.has_value();
    return d;
}

std::string hrs(std::uint64_t size) {
    return human_readable_size(static_cast<double>(size));
}

// The subtraction is done on doubles because the result may be negative: 3 - 5 gives -2 here,
// where unsigned integers would wrap around to 18446744073709551614.
std::string hrs_signed(std::uint64_t a, std::uint64_t b) {
    return human_readable_size(static_cast<double>(a) - static_cast<double>(b));
}

}  // namespace

// Visits the direct children only, in no particular order; a subfolder is reported as one entry.
// Raises when the folder cannot be opened.
void get_analyzed_cache_files(Logger* logger, const fs::path& cache_folder,
                              const std::function<void(const CacheFileDetails&)>& on_entry) {
    for (const auto& entry : fs::directory_iterator(cache_folder)) {
        on_entry(analyze(logger, entry));
    }
}

CacheMeasure get_cache_size_and_free_space(const fs::path& /*build_folder*/,
                                           const fs::path& cache_folder) {
    CacheMeasure m;
    m.size = get_folder_size(cache_folder);
    // Counts direct children, so a subfolder adds one however many files it holds.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(cache_folder)) {
        ++m.entries;
    }
    m.free_space = get_free_space_in_dir(cache_folder);
    return m;
}

std::pair<std::uint64_t, std::uint64_t> display_cache_and_free_space(Logger* logger,
                                                                     const fs::path& build_folder,
                                                                     const fs::path& cache_folder,
                                                                     std::uint64_t old_cache_size,
                                                                     std::uint64_t old_free_space) {
    const CacheMeasure m = get_cache_size_and_free_space(build_folder, cache_folder);
    // An old value of 0 means there is no earlier measure to compare with. Otherwise the cache
    // difference is old minus new and the free space difference new minus old, so both are
    // positive after a successful clean: a cache going from 500 to 300 bytes shows 200 removed.
    if (old_cache_size != 0) {
        logger->std(fmt::format("NEW CACHE SIZE: {} (removed {})", hrs(m.size),
                                hrs_signed(old_cache_size, m.size)));
    } else {
        logger->std(fmt::format("CACHE SIZE: {} ({} files)", hrs(m.size), m.entries));
    }
    if (old_free_space != 0) {
        logger->std(fmt::format("NEW FREE SPACE: {} (reclaimed {})", hrs(m.free_space),
                                hrs_signed(m.free_space, old_free_space)));
    } else {
        logger->std(fmt::format("FREE SPACE: {}", hrs(m.free_space)));
    }
    return {m.size, m.free_space};
}

int list_cache_files(Logger* logger, const fs::path& build_folder, const fs::path& cache_folder) {
    logger->step(fmt::format("Listing cache content for: {}", cache_folder.string()));
    const CacheMeasure m = get_cache_size_and_free_space(build_folder, cache_folder);
    for (const char* line :
         {"-------------\nLEGEND\n-------------", "K: to be kept (latest content or alien folder)",
          "R: to be removed (obsolete, damaged or alien file)", "F: is a file", "D: is a directory",
          "-------------"}) {
        logger->std(line);
    }
    std::uint64_t claimable = 0;
    get_analyzed_cache_files(logger, cache_folder, [&](const CacheFileDetails& d) {
        const std::string line =
            fmt::format(" {} [{}]\t\t{} {}{}", d.keep ? "K" : "R", hrs(d.size), d.isdir ? "D" : "F",
                        d.fname, d.latest ? fmt::format("  --- [{}]", *d.latest) : "");
        // The middle branch takes exactly the entries marked R, those with neither a label nor
        // alien status, so claimable is the sum of their sizes: two such files of 5 and 7 bytes
        // give 12.
        if (d.latest) {
            logger->succ(line);
        } else if (!d.alien) {
            logger->err(line);
            claimable += d.size;
        } else {
            logger->std(line);
        }
    });
    logger->std("-------------");
    logger->std(fmt::format("TOTAL USED SPACE in cache: {}", hrs(m.size)));
    logger->std(fmt::format("TOTAL FREE SPACE in cache: {}", hrs(m.free_space)));
    logger->std(fmt::format("TOTAL CLAIMABLE SPACE in cache: {}", hrs(claimable)));
    return 0;
}

int clean_cache(Logger* logger, const fs::path& build_folder, const fs::path& cache_folder) {
    logger->step(fmt::format("Starting cache cleaner for: {}", cache_folder.string()));
    // Kept for the closing report, which shows what was removed and reclaimed since this point.
    const auto [size, free_space] =
        display_cache_and_free_space(logger, build_folder, cache_folder);
    logger->std("-------------");
    get_analyzed_cache_files(logger, cache_folder, [&](const CacheFileDetails& d) {
        if (d.keep) {
            logger->std(fmt::format("SKIPPING `{}`", d.fname));
            return;
        }
        logger->std(fmt::format("REMOVING `{}`... ", d.fname), "");
        std::error_code ec;
        // fs::remove returns false without setting an error when the entry is already gone, hence
        // the two tests and the "not removed" text. It does not empty folders, which is enough
        // here since folders are alien and skipped above. A link is removed itself, not its
        // target. A failure is logged and the loop goes on.
        if (fs::remove(cache_folder / d.fname, ec) && !ec) {
            logger->succ("OK.");
        } else {
            logger->err(fmt::format("FAILED ({}).", ec ? ec.message() : "not removed"));
        }
    });
    logger->std("-------------");
    display_cache_and_free_space(logger, build_folder, cache_folder, size, free_space);
    return 0;
}

int reset_cache(Logger* logger, const fs::path& build_folder, const fs::path& cache_folder,
                bool keep_master) {
    logger->step(fmt::format("Reseting cache folder: {}", cache_folder.string()));
    const auto [size, free_space] =
        display_cache_and_free_space(logger, build_folder, cache_folder);
    logger->std("-------------");

    std::optional<fs::path> set_aside;
    const ContentRecord& master = get_content("hotspot_master_image");
    const fs::path master_path = cache_folder / master.name;
    // Only a copy with the recorded checksum is set aside; a damaged or outdated one goes with the
    // rest. The cheap tests come first, so the image is hashed only when it could be kept.
    if (keep_master && fs::is_regular_file(master_path) && master.checksum &&
        get_checksum(master_path) == *master.checksum) {
        logger->std(fmt::format("Keeping your latest master aside: {}", master.name));
        const fs::path aside = build_folder / fmt::format(".__tmp--{}", master.name);
        std::error_code ec;
        fs::rename(master_path, aside, ec);
        // Nothing has been removed yet, so stopping here leaves the cache as it was. A rename
        // cannot cross file systems, so this is also where a build folder on another one ends the
        // reset.
        if (ec) {
            logger->err("Unable to move your latest master into build-dir. Exiting.");
            return 1;
        }
        set_aside = aside;
    }

    logger->std("Removing cache...", "");
    std::error_code ec;
    fs::remove_all(cache_folder, ec);
    // A failed removal does not end the reset, since a master set aside still has to be moved
    // back.
    if (ec) {
        logger->err(fmt::format("FAILED ({}).", ec.message()));
    } else {
        logger->succ("OK.");
    }
    logger->std("Recreating cache placeholder.");
    // remove_all took the folder itself as well, and the rename below needs it to exist. A folder
    // that is still there is accepted.
    fs::create_directories(cache_folder);

    if (set_aside) {
        logger->std("Restoring your latest master.");
        fs::rename(*set_aside, master_path, ec);
        // The image stays in the build folder when the move fails, so its path is logged for the
        // user to recover it.
        if (ec) {
            logger->err("Unable to move back your master file into fresh cache.");
            logger->err(fmt::format("Please find your master at: {}", set_aside->string()));
            return 1;
        }
    }
    logger->std("-------------");
    display_cache_and_free_space(logger, build_folder, cache_folder, size, free_space);
    return 0;
}

}  // namespace hotspot
