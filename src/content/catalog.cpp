#include "content/catalog.hpp"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fmt/format.h"
#include "transfer/download.hpp"
#include "transfer/locations.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::mutex catalogs_mutex;
std::optional<Catalogs> yaml_catalogs;  // guarded by catalogs_mutex
std::mutex failure_mutex;
std::string last_failure;  // guarded by failure_mutex

void set_failure(std::string text) {
    std::lock_guard lock(failure_mutex);
    last_failure = std::move(text);
}
// Each package id's records in catalog order, made on the first lookup:
// a yaml-cpp mapping is searched key by key, which a window that sizes
// hundreds of chosen packages at every click cannot afford.
using PackageIndex = std::unordered_map<std::string, std::vector<YAML::Node>>;
std::optional<PackageIndex> package_index;  // guarded by catalogs_mutex

PackageIndex index_packages(const Catalogs& catalogs) {
    PackageIndex index;
    for (const auto& catalog : catalogs) {
        const YAML::Node& doc = catalog;
        if (!doc.IsMap()) {
            continue;
        }
        const YAML::Node packages = doc["all"];
        if (!packages.IsDefined() || !packages.IsMap()) {
            continue;
        }
        std::unordered_set<std::string> seen;  // a repeated key: its first entry counts
        for (const auto& entry : packages) {
            if (entry.first.IsScalar() && seen.insert(entry.first.Scalar()).second) {
                index[entry.first.Scalar()].push_back(entry.second);
            }
        }
    }
    return index;
}
std::mutex descriptors_mutex;
std::optional<std::vector<CatalogDescriptor>> descriptors_override;  // guarded by descriptors_mutex

constexpr std::array<const char*, 9> kRequiredFields = {
    "name", "description", "version", "language", "id", "url", "sha256sum", "type", "langid"};

constexpr std::uint64_t kWeightCap = std::uint64_t{1} << 62;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return std::min(a + std::min(b, kWeightCap), kWeightCap);
}

// Builds the node tree from the parser's events, as yaml-cpp's own loader
// would, while weighing each node by its fully expanded size. Aliases share
// the node they name, so the tree stays small here; the weight tells what a
// walk or a re-emission of it would cost.
class SafeBuilder : public YAML::EventHandler {
  public:
    YAML::Node root() const { return root_.value_or(YAML::Node()); }

    // Throws when the aliases expand the document past its allowance.
    void check_expansion() const {
        const std::uint64_t allowed = std::max<std::uint64_t>(MAX_ALIAS_EXPANSION, own_weight_);
        if (alias_weight_ > allowed) {
            throw std::runtime_error(fmt::format(
                "YAML document refused: its aliases expand it by more than {} nodes and bytes",
                allowed));
        }
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        YAML::Node node(YAML::NodeType::Null);
        own_weight_ = saturating_add(own_weight_, 1);
        remember(anchor, node, 1);
        link(node);
        add_weight(1);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (anchor >= anchor_weights_.size() || anchor_weights_[anchor] == 0) {
            throw std::runtime_error(fmt::format(
                "YAML document refused: line {}: alias to a node that contains it", mark.line + 1));
        }
        const std::uint64_t weight = anchor_weights_[anchor];
        alias_weight_ = saturating_add(alias_weight_, weight);
        link(anchors_[anchor]);
        add_weight(weight);
    }

    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        YAML::Node node(value);
        node.SetTag(tag);
        const std::uint64_t weight = saturating_add(1, value.size());
        own_weight_ = saturating_add(own_weight_, weight);
        remember(anchor, node, weight);
        link(node);
        add_weight(weight);
    }

    void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override {
        open(YAML::NodeType::Sequence, tag, anchor, style);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override {
        open(YAML::NodeType::Map, tag, anchor, style);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Frame {
        YAML::Node node;
        std::optional<YAML::Node> key;  // a mapping's pending key
        YAML::anchor_t anchor;
        std::uint64_t weight;
        bool is_key;  // linked only once complete, as its mapping's key
    };

    void open(YAML::NodeType::value type, const std::string& tag, YAML::anchor_t anchor,
              YAML::EmitterStyle::value style) {
        YAML::Node node(type);
        node.SetTag(tag);
        node.SetStyle(style);
        own_weight_ = saturating_add(own_weight_, 1);
        if (anchor != YAML::NullAnchor) {
            // Registered now, weighed at its end: an alias meanwhile is recursive.
            remember(anchor, node, 0);
        }
        // Linked while still empty: yaml-cpp then makes it share its parent's
        // node store, so each node later enters one store once. Linked when
        // complete, each level's store would be copied into the next.
        const bool is_key = !stack_.empty() && stack_.back().node.IsMap() && !stack_.back().key;
        if (!is_key) {
            link(node);
        }
        stack_.push_back({node, std::nullopt, anchor, 1, is_key});
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.anchor != YAML::NullAnchor) {
            anchor_weights_[frame.anchor] = frame.weight;
        }
        if (frame.is_key) {
            link(frame.node);
        }
        add_weight(frame.weight);
    }

    void remember(YAML::anchor_t anchor, const YAML::Node& node, std::uint64_t weight) {
        if (anchor == YAML::NullAnchor) {
            return;
        }
        if (anchor >= anchors_.size()) {
            anchors_.resize(anchor + 1);
            anchor_weights_.resize(anchor + 1, 0);
        }
        anchors_[anchor].reset(node);
        anchor_weights_[anchor] = weight;
    }

    // Adds a node to the open collection (or makes it the root). Node handles
    // are rebound with reset()/emplace: assigning one Node to another in
    // yaml-cpp overwrites the node it already refers to.
    void link(const YAML::Node& node) {
        if (stack_.empty()) {
            root_.emplace(node);
            return;
        }
        Frame& top = stack_.back();
        if (top.node.IsSequence()) {
            top.node.push_back(node);
        } else if (!top.key) {
            top.key.emplace(node);
        } else {
            // force_insert appends without a key lookup, as a loader should.
            top.node.force_insert(*top.key, node);
            top.key.reset();
        }
    }

    void add_weight(std::uint64_t weight) {
        if (!stack_.empty()) {
            stack_.back().weight = saturating_add(stack_.back().weight, weight);
        }
    }

    std::vector<Frame> stack_;
    std::vector<YAML::Node> anchors_;
    std::vector<std::uint64_t> anchor_weights_;  // 0 while the anchored node is open
    std::optional<YAML::Node> root_;
    std::uint64_t own_weight_ = 0;
    std::uint64_t alias_weight_ = 0;
};

// The "all" mapping of a document that passed check_catalog_structure.
YAML::Node packages_of(const CatalogDocument& doc) {
    const YAML::Node& cdoc = doc;
    return cdoc["all"];
}

bool plain_scalar_is_text(const YAML::Node& node) {
    const std::string& value = node.Scalar();
    if (YAML::IsNullString(value)) {
        return false;
    }
    bool as_bool = false;
    long long as_integer = 0;
    double as_real = 0;
    return !YAML::convert<bool>::decode(node, as_bool) &&
           !YAML::convert<long long>::decode(node, as_integer) &&
           !YAML::convert<double>::decode(node, as_real);
}

std::mt19937& random_engine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Removes the fetch's temporary folder whatever happens, ignoring errors.
struct TempFolderGuard {
    fs::path path;
    ~TempFolderGuard() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

CatalogDocument read_catalog_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("Unable to read {}", fpath.string()));
    }
    CatalogDocument doc = load_catalog(in);
    in.close();
    fs::remove(fpath);
    return doc;
}

// A mirror's catalog names its files relative to itself: every package's
// address is made absolute before anything else reads it.
void resolve_package_urls(CatalogDocument& doc, const std::string& catalog_url) {
    YAML::Node packages = doc["all"];
    for (auto it = packages.begin(); it != packages.end(); ++it) {
        YAML::Node package = it->second;
        if (package.IsMap() && package["url"].IsDefined() && package["url"].IsScalar()) {
            package["url"] = resolve_location(catalog_url, package["url"].Scalar());
        }
    }
}

}  // namespace

std::vector<CatalogDescriptor> CATALOGS() {
    std::lock_guard lock(descriptors_mutex);
    if (descriptors_override) {
        return *descriptors_override;
    }
    return {{"Quarn", "Quarn ZIM Content", settings().catalog_url}};
}

CatalogDocument load_catalog(std::istream& in) {
    YAML::Parser parser(in);
    SafeBuilder builder;
    parser.HandleNextDocument(builder);
    builder.check_expansion();
    SafeBuilder rest;
    if (parser.HandleNextDocument(rest)) {
        throw std::runtime_error("expected a single YAML document, found several");
    }
    return builder.root();
}

bool is_text(const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsScalar() || node.Scalar().empty()) {
        return false;
    }
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        return true;  // quoted or block scalar, or explicitly text
    }
    return tag == "?" && plain_scalar_is_text(node);
}

void check_catalog_structure(const CatalogDocument& doc) {
    if (!doc.IsMap()) {
        throw std::runtime_error("the catalog is not a YAML mapping");
    }
    const YAML::Node packages = packages_of(doc);
    if (!packages.IsDefined() || !packages.IsMap() || packages.size() == 0) {
        throw std::runtime_error("the catalog has no packages in `all`");
    }
}

bool is_valid_package_at(const CatalogDocument& doc, std::size_t index) {
    const YAML::Node packages = packages_of(doc);
    auto it = packages.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    // The iterator yields a temporary: keep a node of our own.
    const YAML::Node package = it->second;
    if (!package.IsMap()) {
        return false;
    }
    return std::all_of(kRequiredFields.begin(), kRequiredFields.end(),
                       [&](const char* key) { return is_text(package[key]); });
}

bool validate_catalog(const CatalogDocument& doc) {
    std::uniform_int_distribution<std::size_t> draw(0, packages_of(doc).size() - 1);
    return is_valid_package_at(doc, draw(random_engine()));
}

std::optional<Catalogs> fetch_catalogs(Logger* logger) {
    logger->std("downloading catalogs...");
    Catalogs catalogs;
    try {
        TempFolderGuard tmp{get_temp_folder(fs::temp_directory_path())};
        for (const auto& catalog : CATALOGS()) {
            const fs::path fpath = tmp.path / fmt::format("{}.catalog", catalog.name);
            const RequestedFile got = download_file(catalog.url, fpath, logger);
            if (!got.successful()) {
                throw std::runtime_error(
                    fmt::format("Unable to download {}: {}", catalog.url, got.error_message()));
            }
            CatalogDocument doc = read_catalog_file(fpath);
            check_catalog_structure(doc);
            resolve_package_urls(doc, catalog.url);
            if (!validate_catalog(doc)) {
                logger->err("Catalog format is not valid");
                continue;
            }
            catalogs.push_back(std::move(doc));
        }
    } catch (const std::exception& e) {
        logger->err(fmt::format("Exception while downloading/parsing catalogs: {}", e.what()));
        set_failure(e.what());
        return std::nullopt;
    }
    if (catalogs.empty()) {
        set_failure("no catalog has a valid format");
        return std::nullopt;
    }
    set_failure("");
    return catalogs;
}

std::string catalog_fetch_failure() {
    std::lock_guard lock(failure_mutex);
    return last_failure;
}

std::optional<Catalogs> get_catalogs(Logger* logger) {
    // Held through the fetch: a second caller waits for it rather than
    // fetching again.
    std::lock_guard lock(catalogs_mutex);
    if (!yaml_catalogs) {
        yaml_catalogs = fetch_catalogs(logger);
        package_index.reset();
    }
    return yaml_catalogs;
}

std::vector<YAML::Node> find_packages(Logger* logger, const std::string& package_id) {
    std::lock_guard lock(catalogs_mutex);
    if (!yaml_catalogs) {
        yaml_catalogs = fetch_catalogs(logger);
        package_index.reset();
    }
    if (!yaml_catalogs) {
        return {};
    }
    if (!package_index) {
        package_index = index_packages(*yaml_catalogs);
    }
    const auto found = package_index->find(package_id);
    return found == package_index->end() ? std::vector<YAML::Node>{} : found->second;
}

std::optional<YAML::Node> get_package(Logger* logger, const std::string& package_id) {
    auto found = find_packages(logger, package_id);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::string package_extension(const YAML::Node& package) {
    if (package.IsDefined() && package.IsMap()) {
        const YAML::Node type = package["type"];
        if (type.IsDefined() && type.IsScalar() && type.Scalar() == "zim") {
            return "zim";
        }
    }
    return "zip";
}

std::string effective_langid(const YAML::Node& package, const std::string& package_id) {
    if (package.IsDefined() && package.IsMap()) {
        const YAML::Node langid = package["langid"];
        if (langid.IsDefined() && langid.IsScalar() && !langid.Scalar().empty()) {
            return langid.Scalar();
        }
    }
    return package_id;
}

void store_ext_and_langid(YAML::Node package, const std::string& package_id) {
    const std::string ext = package_extension(package);
    const std::string langid = effective_langid(package, package_id);
    std::lock_guard lock(catalogs_mutex);
    package["ext"] = ext;
    package["langid"] = langid;
}

std::optional<std::vector<CatalogDescriptor>> set_catalog_descriptors(
    std::optional<std::vector<CatalogDescriptor>> descriptors) {
    std::lock_guard lock(descriptors_mutex);
    return std::exchange(descriptors_override, std::move(descriptors));
}

std::optional<Catalogs> set_catalog_cache(std::optional<Catalogs> catalogs) {
    std::lock_guard lock(catalogs_mutex);
    package_index.reset();
    return std::exchange(yaml_catalogs, std::move(catalogs));
}

}  // namespace hotspot
