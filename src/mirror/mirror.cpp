#include "mirror/mirror.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <zim/archive.h>
#include <zim/error.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <variant>

#include "archive/image_file.hpp"
#include "content/catalog.hpp"
#include "content/content.hpp"
#include "util/every_core.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_zip(const fs::path& path) {
    return lower(path.extension().string()) == ".zip";
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip(const fs::path& path) {
    int error = 0;
    ZipPtr archive(zip_open(path.string().c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const std::string message = zip_error_strerror(&details);
        zip_error_fini(&details);
        throw MirrorError(
            fmt::format("Unable to read the ZIP file {}: {}", path.string(), message));
    }
    return archive;
}

// The bytes a ZIP's members take once extracted.
std::uint64_t zip_expanded_size(const fs::path& path) {
    const ZipPtr archive = open_zip(path);
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE) != 0) {
            total += st.size;
        }
    }
    return total;
}

// The room the item takes once expanded: an image its own size, read from
// the file (an .img.xz from its index), a ZIP its members'.
std::uint64_t expanded_size(const MirrorItem& item, const fs::path& file) {
    if (item.expanded_size) {
        return *item.expanded_size;
    }
    if (image_form(file.filename().string()) == ImageForm::xz) {
        return image_size(file);
    }
    return is_zip(file) ? zip_expanded_size(file) : fs::file_size(file);
}

std::string zim_metadata(const zim::Archive& archive, const std::string& key) {
    try {
        return archive.getMetadata(key);
    } catch (const zim::EntryNotFound&) {
        return "";
    }
}

std::string or_else(const std::string& text, const std::string& fallback) {
    return text.empty() ? fallback : text;
}

// A package record's fields as YAML text; every value is quoted text, so a
// date or a number-like version stays text for the catalog's check.
std::string package_yaml(const std::vector<std::pair<std::string, std::string>>& fields) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [key, value] : fields) {
        out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
    }
    out << YAML::EndMap;
    return out.c_str();
}

MirrorItem zim_item(const fs::path& path) {
    std::unique_ptr<zim::Archive> archive;
    try {
        archive = std::make_unique<zim::Archive>(path.string());
    } catch (const std::exception& e) {
        throw MirrorError(
            fmt::format("{} is not a readable ZIM file: {}", path.string(), e.what()));
    }
    const std::string stem = path.stem().string();
    const std::string id = or_else(zim_metadata(*archive, "Name"), stem);
    const std::string date = zim_metadata(*archive, "Date");
    const std::string version = or_else(date, "unknown");
    MirrorItem item;
    item.path = path;
    item.package_id = id;
    item.package = package_yaml({
        {"name", or_else(zim_metadata(*archive, "Title"), id)},
        {"description", or_else(zim_metadata(*archive, "Description"), id)},
        {"version", version},
        {"language", or_else(zim_metadata(*archive, "Language"), "und")},
        {"id", fmt::format("{}_{}", id, version)},
        {"langid", id},
        {"type", "zim"},
    });
    return item;
}

MirrorItem site_item(const fs::path& path) {
    const std::string id = path.stem().string();
    MirrorItem item;
    item.path = path;
    item.package_id = id;
    item.package = package_yaml({
        {"name", id},
        {"description", fmt::format("Packaged site {}", id)},
        {"version", "1"},
        {"language", "und"},
        {"id", id},
        {"langid", id},
        {"type", "site"},
    });
    return item;
}

// The content list entry whose file bears this name.
std::optional<std::string> content_key_named(const std::string& name) {
    for (const auto& [key, record] : CONTENTS()) {
        if (record.name == name) {
            return key;
        }
    }
    return std::nullopt;
}

std::string content_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, record] : CONTENTS()) {
        keys.push_back(key);
    }
    return fmt::format("{}", fmt::join(keys, ", "));
}

ordered_json record_json(const ContentRecord& record) {
    // No checksum is written as null, never as "": the operating-system
    // image's record is then looked up at run time.
    ordered_json entry = {{"url", record.url},
                          {"name", record.name},
                          {"checksum", record.checksum ? ordered_json(*record.checksum) : nullptr},
                          {"archive_size", record.archive_size},
                          {"expanded_size", record.expanded_size}};
    if (record.copied_on_destination) {
        entry["copied_on_destination"] = true;
    }
    if (record.folder_name) {
        entry["folder_name"] = *record.folder_name;
    }
    if (record.root_partition_size) {
        entry["root_partition_size"] = *record.root_partition_size;
    }
    if (record.kernel_version) {
        entry["kernel_version"] = *record.kernel_version;
    }
    if (record.extract_sha256) {
        entry["extract_sha256"] = *record.extract_sha256;
    }
    return entry;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw MirrorError(fmt::format("Unable to read {}", file.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes beside the target, then renames: a mirror is never left half written.
void write_replacing(const fs::path& target, const std::string& text) {
    const fs::path partial = target.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw MirrorError(fmt::format("Unable to write {}", partial.string()));
        }
    }
    fs::rename(partial, target);
}

// Writes a catalog with every text value quoted: written plain, a version
// such as 1.2 or a date would read back as a number, and the catalog's
// check wants text. Sizes stay numbers.
void emit_quoted(YAML::Emitter& out, const YAML::Node& node, const std::string& key = "") {
    if (node.IsMap()) {
        out << YAML::BeginMap;
        for (auto it = node.begin(); it != node.end(); ++it) {
            out << YAML::Key << it->first.Scalar() << YAML::Value;
            emit_quoted(out, it->second, it->first.Scalar());
        }
        out << YAML::EndMap;
    } else if (node.IsSequence()) {
        out << YAML::BeginSeq;
        for (const auto& element : node) {
            emit_quoted(out, element);
        }
        out << YAML::EndSeq;
    } else if (node.IsScalar()) {
        if (key == "size") {
            out << node.Scalar();
        } else {
            out << YAML::DoubleQuoted << node.Scalar();
        }
    } else {
        out << YAML::Null;
    }
}

// The item's file in the mirror: a hard link to the source where the file
// system allows, else a copy. Made under a partial name and renamed, so a
// file the mirror held stays whole until its replacement is.
void place(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) {
        return;
    }
    const fs::path partial = target.string() + ".partial";
    fs::remove(partial);
    fs::create_hard_link(source, partial, ec);
    if (ec) {
        try {
            fs::copy_file(source, partial);
        } catch (...) {
            fs::remove(partial, ec);
            throw;
        }
    }
    fs::rename(partial, target);
}

// The files' SHA-256 on `threads` threads (0: one per core); a file that
// cannot be read gets its error instead.
std::vector<std::variant<std::string, std::string>> checksums(const std::vector<fs::path>& files,
                                                              unsigned threads, Logger* logger) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        sizes.push_back(ec ? 0 : size);
    }
    std::vector<std::variant<std::string, std::string>> sums(files.size());
    std::mutex report;
    run_on_every_core(
        sizes, logger, "sha-256",
        [&](std::size_t i) {
            try {
                std::string sum = get_checksum_on_this_thread(files[i]);
                const std::lock_guard lock(report);
                logger->std(fmt::format("{}  {}", sum, files[i].filename().string()));
                sums[i].emplace<0>(std::move(sum));
            } catch (const std::exception& e) {
                sums[i].emplace<1>(e.what());
            }
        },
        threads);
    return sums;
}

// "what went wrong with the file", naming the file once.
std::string with_file(const fs::path& file, const std::string& why) {
    return why.find(file.string()) != std::string::npos ? why
                                                        : fmt::format("{}: {}", file.string(), why);
}

std::string left_out_line(const fs::path& file, const std::string& why) {
    return fmt::format("Leaving out a damaged file: {}", with_file(file, why));
}

using CachePackages = std::map<std::string, std::pair<std::string, YAML::Node>>;

// What one file of a build's cache is for the mirror; nothing for a file
// that is neither in the content list nor a package. Throws for a file that
// claims to be a package but cannot be read as one.
std::optional<MirrorItem> cache_item(const fs::path& file, const CachePackages& packages,
                                     Logger* logger) {
    const std::string name = file.filename().string();
    if (auto key = content_key_named(name)) {
        return MirrorItem{file, std::move(key), "", ""};
    }
    if (const auto it = packages.find(name); it != packages.end()) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (auto field = it->second.second.begin(); field != it->second.second.end(); ++field) {
            const std::string field_key = field->first.Scalar();
            if (field_key != "url" && field_key != "sha256sum" && field_key != "size" &&
                field_key != "ext" && field->second.IsScalar()) {
                fields.emplace_back(field_key, field->second.Scalar());
            }
        }
        return MirrorItem{file, std::nullopt, it->second.first, package_yaml(fields)};
    }
    if (lower(file.extension().string()) == ".zim") {
        return zim_item(file);
    }
    logger->std(fmt::format("Leaving out {}: neither in the content list nor a package", name));
    return std::nullopt;
}

}  // namespace

MirrorItem describe_source(const fs::path& path, const std::optional<std::string>& key) {
    // The key first: a mistyped one is the mistake to name, whatever the file.
    if (key && std::none_of(CONTENTS().begin(), CONTENTS().end(),
                            [&](const auto& entry) { return entry.first == *key; })) {
        throw MirrorError(
            fmt::format("Unknown key \"{}\" in {}={}: the content list's entries are: {}", *key,
                        *key, path.filename().string(), content_keys()));
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        throw MirrorError(fmt::format("{}: no such file", path.string()));
    }
    if (!fs::is_regular_file(path, ec)) {
        throw MirrorError(fmt::format("{} is not a file", path.string()));
    }
    if (key) {
        return MirrorItem{path, key, "", ""};
    }
    if (auto named = content_key_named(path.filename().string())) {
        return MirrorItem{path, std::move(named), "", ""};
    }
    const std::string extension = lower(path.extension().string());
    if (extension == ".zim") {
        return zim_item(path);
    }
    if (extension == ".zip") {
        return site_item(path);
    }
    throw MirrorError(fmt::format("Cannot tell what {} is: give it as KEY={}, KEY being one of: {}",
                                  path.string(), path.string(), content_keys()));
}

CacheItems describe_build_cache(const fs::path& build_folder, Logger* logger) {
    const fs::path cache = build_folder / settings().cache_folder_name;
    std::error_code ec;
    if (!fs::is_directory(cache, ec)) {
        throw MirrorError(fmt::format("{} holds no cache folder ({})", build_folder.string(),
                                      settings().cache_folder_name));
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cache)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !name.starts_with('.') && !name.ends_with(".aria2")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());

    // Package files are named after the package's langid and extension.
    CachePackages packages;
    if (const auto catalogs = get_catalogs(logger)) {
        for (const auto& doc : *catalogs) {
            const YAML::Node all = static_cast<const YAML::Node&>(doc)["all"];
            for (auto it = all.begin(); it != all.end(); ++it) {
                const std::string id = it->first.Scalar();
                const YAML::Node package = it->second;
                if (package.IsMap()) {
                    packages.try_emplace(fmt::format("{}.{}", effective_langid(package, id),
                                                     package_extension(package)),
                                         id, package);
                }
            }
        }
    } else {
        logger->std(
            "No catalog to match the cache's packages with: ZIM files are described "
            "from their own metadata.");
    }

    CacheItems found;
    for (const auto& file : files) {
        try {
            if (auto item = cache_item(file, packages, logger)) {
                found.items.push_back(std::move(*item));
            }
        } catch (const std::exception& e) {
            logger->err(left_out_line(file, e.what()));
            found.damaged.push_back(file);
        }
    }
    return found;
}

std::size_t make_mirror(const fs::path& folder, const std::vector<MirrorItem>& items,
                        Logger* logger, OnDamaged on_damaged, unsigned threads) {
    std::error_code ec;
    const fs::path contents_file = folder / MIRROR_CONTENTS;
    const fs::path catalog_file = folder / MIRROR_CATALOG;
    const bool existing = fs::exists(contents_file, ec);
    if (!existing && fs::exists(folder, ec) && !fs::is_empty(folder, ec)) {
        throw MirrorError(
            fmt::format("{} is neither empty nor a mirror: choose a new folder", folder.string()));
    }

    // The list the mirror starts from: its own, or the one builds use now.
    ordered_json contents = ordered_json::object();
    if (existing) {
        try {
            contents = ordered_json::parse(read_text(contents_file));
        } catch (const nlohmann::json::exception& e) {
            throw MirrorError(
                fmt::format("{} is not valid JSON: {}", contents_file.string(), e.what()));
        }
    } else {
        for (const auto& [key, record] : CONTENTS()) {
            contents[key] = record_json(record);
        }
    }
    YAML::Node catalog;
    if (fs::exists(catalog_file, ec)) {
        std::ifstream in(catalog_file, std::ios::binary);
        catalog = load_catalog(in);
    }
    if (!catalog.IsMap()) {
        catalog = YAML::Node(YAML::NodeType::Map);
    }

    // A damaged item either stops the mirror before anything is placed, or
    // is left out with a line naming it while the rest goes in.
    std::vector<bool> left_out(items.size(), false);
    const auto damaged = [&](std::size_t i, const std::string& why) {
        if (on_damaged == OnDamaged::fail) {
            throw MirrorError(with_file(items[i].path, why));
        }
        logger->err(left_out_line(items[i].path, why));
        left_out[i] = true;
    };

    // What each entry expands to, read before anything is placed: a file
    // that is not what its name says leaves the mirror as it was.
    std::vector<std::uint64_t> expanded(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].key) {
            try {
                expanded[i] = expanded_size(items[i], items[i].path);
            } catch (const std::exception& e) {
                damaged(i, e.what());
            }
        }
    }

    // Two sources may not claim one name in files/.
    std::map<std::string, fs::path> names;
    for (const MirrorItem& item : items) {
        const std::string name = item.path.filename().string();
        const auto [it, added] = names.emplace(name, item.path);
        if (!added && !fs::equivalent(it->second, item.path, ec)) {
            throw MirrorError(fmt::format("{} and {} share the name {}", it->second.string(),
                                          item.path.string(), name));
        }
    }

    // The sources are read whole before any is placed, so that one that
    // cannot be read leaves the mirror as it was too.
    std::vector<fs::path> sources;
    std::vector<std::size_t> hashed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!left_out[i]) {
            sources.push_back(items[i].path);
            hashed.push_back(i);
        }
    }
    logger->step(fmt::format("Computing the SHA-256 of {} file{}", sources.size(),
                             sources.size() == 1 ? "" : "s"));
    const auto read = checksums(sources, threads, logger);
    std::vector<std::string> sums(items.size());
    for (std::size_t k = 0; k < hashed.size(); ++k) {
        if (read[k].index() == 0) {
            sums[hashed[k]] = std::get<0>(read[k]);
        } else {
            damaged(hashed[k], fmt::format("it cannot be read: {}", std::get<1>(read[k])));
        }
    }

    // From here on the lists are written whatever happens, listing what was
    // placed: a mirror is never left with files and no lists.
    fs::create_directories(folder / MIRROR_FILES);
    std::optional<MirrorError> failure;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (left_out[i]) {
            continue;
        }
        const MirrorItem& item = items[i];
        const std::string name = item.path.filename().string();
        const fs::path target = folder / MIRROR_FILES / name;
        const auto size = static_cast<std::int64_t>(fs::file_size(item.path, ec));
        logger->std(fmt::format("Adding {} ({})", name,
                                human_readable_size(static_cast<double>(ec ? 0 : size))));
        try {
            place(item.path, target);
        } catch (const std::exception& e) {
            if (on_damaged == OnDamaged::fail) {
                failure.emplace(fmt::format("Unable to place {} in the mirror: {}",
                                            item.path.string(), e.what()));
                break;
            }
            logger->err(left_out_line(
                item.path, fmt::format("it cannot be placed in the mirror: {}", e.what())));
            left_out[i] = true;
            continue;
        }
        const std::string url = fmt::format("{}/{}", MIRROR_FILES, name);
        if (item.key) {
            ordered_json& entry = contents[*item.key];
            if (!entry.is_object()) {
                entry = ordered_json::object();
            }
            // The digest of the image inside describes the former file only.
            const auto former = entry.find("checksum");
            if (former == entry.end() || !former->is_string() || *former != sums[i]) {
                entry.erase("extract_sha256");
            }
            entry["url"] = url;
            entry["name"] = name;
            entry["checksum"] = sums[i];
            entry["archive_size"] = size;
            entry["expanded_size"] = expanded[i];
            if (item.root_partition_size) {
                entry["root_partition_size"] = *item.root_partition_size;
            }
        } else {
            YAML::Node package = YAML::Load(item.package);
            package["url"] = url;
            package["sha256sum"] = sums[i];
            package["size"] = size;
            catalog["all"][item.package_id] = package;
        }
    }
    if (!catalog["all"].IsDefined() || catalog["all"].size() == 0) {
        logger->err(
            "The mirror holds no package yet: builds read their package choices from its "
            "catalog, so add at least one ZIM file or packaged site.");
    }
    YAML::Emitter catalog_text;
    emit_quoted(catalog_text, catalog);
    write_replacing(catalog_file, std::string(catalog_text.c_str()) + "\n");
    write_replacing(contents_file, contents.dump(4) + "\n");
    if (failure) {
        throw *failure;
    }
    const auto held =
        std::distance(fs::directory_iterator(folder / MIRROR_FILES), fs::directory_iterator());
    logger->succ(
        fmt::format("Mirror {} is ready: {} file{}.", folder.string(), held, held == 1 ? "" : "s"));
    return static_cast<std::size_t>(std::count(left_out.begin(), left_out.end(), true));
}

}  // namespace hotspot
