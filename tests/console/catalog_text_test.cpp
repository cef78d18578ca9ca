#include "console/catalog_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace hotspot::testing {
namespace {

// The key under "all" is what --zim-install takes; the record's own name and
// id may differ from it, and a record may lack its size.
TEST(CatalogListing, NamesEachPackageByTheValueZimInstallTakes) {
    std::istringstream in(
        "all:\n"
        "  wikipedia_fr_all_maxi:\n"
        "    name: Wikipédia\n"
        "    id: wikipedia_fr_all\n"
        "    language: fra\n"
        "    size: 1500000000\n"
        "  phet:\n"
        "    name: PhET simulations\n"
        "    language: eng,fra\n");
    const std::string text = catalog_listing({load_catalog(in)});

    // The YAML comes first and whole, then the table.
    const auto table = text.find(
        "2 packages. To install one, give the value of its first "
        "column to --zim-install (several may follow it):\n");
    ASSERT_NE(table, std::string::npos) << text;
    EXPECT_LT(text.find("all:\n  wikipedia_fr_all_maxi:\n    name: Wikipédia\n"), table) << text;
    EXPECT_NE(text.find("\n  --zim-install          Name              Language  Size\n"
                        "  wikipedia_fr_all_maxi  Wikipédia         fra       1.5 GB\n"
                        "  phet                   PhET simulations  eng,fra   ?\n",
                        table),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace hotspot::testing
