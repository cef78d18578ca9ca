/*
 * Prints the catalogs for a person choosing packages: the YAML of each one, then a table made from
 * the same data. catalog_listing walks the entries under "all", and two helpers turn a missing or
 * unusable field into "?", so one incomplete entry does not end the listing.
 */
#include "console/catalog_text.hpp"

#include <vector>

#include "console/card_plan_text.hpp"
#include "fmt/format.h"
#include "pipeline/corvelle_build.hpp"
#include "util/humanize.hpp"

namespace hotspot {
namespace {

std::string field_text(const YAML::Node& package, const char* key) {
    // On a const node a lookup does not add the key; a missing one gives a node that tests false,
    // which must be tested before IsScalar, as that throws on it.
    const YAML::Node value = package[key];
    return value && value.IsScalar() && !value.Scalar().empty() ? value.Scalar() : "?";
}

std::string size_text(const YAML::Node& package) {
    const YAML::Node size = package["size"];
    if (size && size.IsScalar()) {
        try {
            return human_readable_size(size.as<double>(), false);
        } catch (const YAML::Exception&) {
            // Not a number: shown as unknown, the catalog's YAML above has it.
        }
    }
    return "?";
}

}  // namespace

std::string catalog_listing(const Catalogs& catalogs) {
    std::string text;
    for (const auto& catalog : catalogs) {
        text += catalog_to_yaml(catalog) + "\n";
        std::vector<std::vector<std::string>> rows = {
            {"--zim-install", "Name", "Language", "Size"}};
        const YAML::Node all = YAML::Node(catalog)["all"];
        for (const auto& entry : all) {
            rows.push_back({entry.first.as<std::string>(), field_text(entry.second, "name"),
                            field_text(entry.second, "language"), size_text(entry.second)});
        }
        // The heading row is not a package, hence one less than the rows.
        text += fmt::format(
            "{} packages. To install one, give the value of its first column to --zim-install "
            "(several may follow it):\n",
            rows.size() - 1);
        text += aligned(rows) + "\n";
    }
    return text;
}

}  // namespace hotspot
