/*
 * Checks the receipt that records what a hotspot holds: its choices, items and files. A sample
 * receipt goes to JSON and back, in memory and through a file, and spoiled copies must be refused
 * with the bad field named. The files of a data folder are hashed into a list, which is then
 * checked against the folder before and after some of them change. The page tests render the
 * sample as HTML and look at escaping, local paths and the fit on a narrow screen. Each test
 * builds its own sample or scratch folder, so none depends on another having run.
 */
#include "receipt/receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/card_fixtures.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The first item has all its fields filled, while the second leaves texts empty and has size -1,
// the form of an item about which little is known. The image size and digest stay unset, so a test
// that needs them sets them itself. The choices are an ordered_json because their order must
// survive.
Receipt sample_receipt() {
    Receipt receipt;
    receipt.program_version = "3.1.0";
    receipt.created = "2026-12-16T17:31:55Z";
    // The size of 16000000000 does not fit in 32 bits, so a reader that narrowed numbers would
    // change the choices.
    receipt.choices = nlohmann::ordered_json::parse(
        R"({"name": "school", "language": "fra", "wifi_open": true, "size": 16000000000})");
    receipt.items = {{"wikipedia_fr", "Wikipédia", "2026-11", "fra", std::string(64, 'a'), 1234,
                      "https://example.org/wikipedia_fr.zim"},
                     {"phet", "PhET", "", "", "", -1, "https://example.org/phet.zip"}};
    receipt.files = {{"packages/wikipedia_fr.zim", 1234, std::string(64, 'a')},
                     {"phet/index.html", 0, std::string(64, 'b')}};
    receipt.image_name = "school";
    return receipt;
}

TEST(Receipt, RoundTripsThroughJsonAndKeepsTheImageFieldsOptional) {
    for (const bool beside_image : {false, true}) {
        Receipt receipt = sample_receipt();
        if (beside_image) {
            receipt.image_size = 16000000000ULL;
            receipt.image_sha256 = std::string(64, 'c');
        }
        // The two image fields must be absent from the document when unset, not present as null or
        // zero.
        const auto document = receipt_to_json(receipt);
        EXPECT_EQ(document.at("format"), 1);
        EXPECT_EQ(document.contains("image_size"), beside_image);
        EXPECT_EQ(document.contains("image_sha256"), beside_image);

        // The document passes through text before it is read back, so the reader meets the number
        // types a parser yields and not those the writer put in.
        const Receipt back = receipt_from_json(nlohmann::ordered_json::parse(document.dump()));
        EXPECT_EQ(back.program_version, receipt.program_version);
        EXPECT_EQ(back.created, receipt.created);
        EXPECT_EQ(back.image_name, receipt.image_name);
        EXPECT_EQ(back.image_size, receipt.image_size);
        EXPECT_EQ(back.image_sha256, receipt.image_sha256);
        // The choices keep their order.
        EXPECT_EQ(back.choices.dump(), receipt.choices.dump());
        ASSERT_EQ(back.items.size(), 2U);
        EXPECT_EQ(back.items[0].title, "Wikipédia");
        EXPECT_EQ(back.items[0].sha256, receipt.items[0].sha256);
        // An item's size may be -1 and must come back as such, whereas a negative size on a file
        // is refused further down.
        EXPECT_EQ(back.items[1].size, -1);
        EXPECT_EQ(back.items[1].source, receipt.items[1].source);
        ASSERT_EQ(back.files.size(), 2U);
        EXPECT_EQ(back.files[0].path, "packages/wikipedia_fr.zim");
        EXPECT_EQ(back.files[0].size, 1234U);
        EXPECT_EQ(back.files[1].sha256, std::string(64, 'b'));
    }
}

TEST(Receipt, WrittenAsAsciiAndReadBack) {
    ScratchFolder scratch;
    const fs::path file = scratch.path() / "school.receipt.json";
    write_receipt(sample_receipt(), file);
    // The limit of 1 MiB is far above what the sample needs, so the whole receipt is looked at.
    const std::string text = read_bytes(file, 0, 1 << 20);
    // The title "Wikipédia" holds a non-ASCII letter, so this passes only if the writer escapes
    // it. The read below then shows that the escape turns back into the same letter.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(read_receipt(file).items[0].title, "Wikipédia");
}

TEST(Receipt, RefusesMalformedReceiptsNamingTheField) {
    using Json = nlohmann::ordered_json;
    // Each case damages one place in a good document and gives a part of the message that must
    // come back. List entries are named with their index, such as "items[1].size". The digest of
    // 64 capital A has the right length, so its case alone gets it refused, and an empty digest,
    // fine for an item, is not accepted for a file.
    const struct {
        std::function<void(Json&)> spoil;
        std::string named;
    } cases[] = {
        {[](Json& d) { d.erase("program_version"); }, "\"program_version\" is missing"},
        {[](Json& d) { d["created"] = 20261216; }, "\"created\" must be a text"},
        {[](Json& d) { d["format"] = 2; }, "format 2"},
        {[](Json& d) { d["format"] = "1"; }, "\"format\""},
        {[](Json& d) { d["choices"] = Json::array(); }, "\"choices\""},
        {[](Json& d) { d["items"] = Json::object(); }, "\"items\" must be a list"},
        {[](Json& d) { d["items"][1] = "phet"; }, "\"items[1]\" must be an object"},
        {[](Json& d) { d["items"][0].erase("language"); }, "\"items[0].language\" is missing"},
        {[](Json& d) { d["items"][0]["sha256"] = 5; }, "\"items[0].sha256\""},
        {[](Json& d) { d["items"][1]["size"] = "big"; }, "\"items[1].size\""},
        {[](Json& d) { d["files"][1]["size"] = -1; }, "\"files[1].size\""},
        {[](Json& d) { d["files"][0]["sha256"] = std::string(64, 'A'); }, "\"files[0].sha256\""},
        {[](Json& d) { d["files"][0]["sha256"] = ""; }, "\"files[0].sha256\""},
        // A checker reads these paths below a mount point.
        {[](Json& d) { d["files"][0]["path"] = "../etc/shadow"; }, "\"files[0].path\""},
        {[](Json& d) { d["files"][0]["path"] = "/etc/shadow"; }, "\"files[0].path\""},
        {[](Json& d) { d["files"][1]["path"] = "phet//index.html"; }, "\"files[1].path\""},
        {[](Json& d) { d["image_size"] = 1.5; }, "\"image_size\""},
        {[](Json& d) { d["image_sha256"] = "xyz"; }, "\"image_sha256\""},
        {[](Json& d) { d = Json::array(); }, "not a JSON object"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so damage from one does not carry over to the next.
        Json document = Json::parse(receipt_to_json(sample_receipt()).dump());
        c.spoil(document);
        // The message has to be examined, which EXPECT_THROW alone does not do. An exception of
        // another type is not caught here and fails the test.
        try {
            (void)receipt_from_json(document);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << document.dump();
        } catch (const ReceiptError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.named)) << document.dump();
        }
    }

    ScratchFolder scratch;
    // The text stops after a comma, so the parser fails before any field can be checked.
    const std::string not_json = scratch.write("broken.json", "{\"format\": 1, ");
    EXPECT_THROW(
        {
            try {
                (void)read_receipt(not_json);
            } catch (const ReceiptError& e) {
                // The message is checked first and the exception then thrown again, because the
                // surrounding EXPECT_THROW must still see it.
                EXPECT_THAT(e.what(), HasSubstr("not JSON"));
                throw;
            }
        },
        ReceiptError);
    // A file that is not there is reported with the same exception type as a malformed one, so
    // callers need to catch only one.
    EXPECT_THROW((void)read_receipt(scratch / "absent.json"), ReceiptError);
}

// sha256sum's view of a file: the oracle the hashing is checked against.
std::string sha256sum(const fs::path& file) {
    // The tool prints the digest first and the file name after it, so the first 64 characters of
    // the first line are the digest in hexadecimal.
    return run_checked({"sha256sum", file.string()}).at(0).substr(0, 64);
}

TEST(ReceiptFiles, ListsAndChecksEveryFileButTheReceiptsOwn) {
    ScratchFolder scratch;
    const fs::path root = scratch.path() / "data";
    fs::create_directories(root / "packages/sub");
    fs::create_directories(root / "phet");
    // 3 MiB and 17 bytes is not a whole number of MiB, so hashing in blocks of a power of two up
    // to that size has to handle a short last block.
    write_bytes(root / "packages/big.zim", random_bytes(3 * 1048576 + 17));
    write_bytes(root / "packages/sub/hotspot-receipt.json", "not the receipt: not at the root");
    write_bytes(root / "phet/index.html", "<p>phet</p>");
    // An empty file must be listed too, with size 0 and the digest of no data.
    write_bytes(root / "empty", "");
    // The receipt and its page at the root describe the data and are left out of the list, so
    // writing them later does not make the check fail.
    write_bytes(root / RECEIPT_FILE, "{}");
    write_bytes(root / RECEIPT_PAGE, "<p></p>");
    RecordingLogger logger;

    // The listed paths are relative to the root, which is why the root is put in front of them
    // below. The comparison after the loop also fixes their sorted order.
    const auto files = list_data_files(root, &logger);
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(file.path);
        EXPECT_EQ(file.size, fs::file_size(root / file.path)) << file.path;
        EXPECT_EQ(file.sha256, sha256sum(root / file.path)) << file.path;
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"empty", "packages/big.zim",
                                        "packages/sub/hotspot-receipt.json", "phet/index.html"}));
    // The whole, at least, as the downloads show it on a terminal.
    EXPECT_THAT(logger.texts("flash"), ::testing::Contains(HasSubstr("[sha-256 3 MiB/3 MiB]")));

    // Runs the check anew on each call, against the list taken before any change. It is called
    // once on the untouched folder and once after the damage.
    const auto results = [&] {
        std::vector<std::pair<std::string, FileCheck::Result>> got;
        for (const auto& check : check_data_files(root, files, &logger)) {
            got.emplace_back(check.path, check.result);
        }
        return got;
    };
    using R = FileCheck::Result;
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, R>>{
                             {"empty", R::same},
                             {"packages/big.zim", R::same},
                             {"packages/sub/hotspot-receipt.json", R::same},
                             {"phet/index.html", R::same}}));

    // One byte deep inside the big file, at the same size; another file gone.
    std::string bytes = read_bytes(root / "packages/big.zim", 0, std::size_t{4} << 20);
    // Flips one bit at byte 2097157 and leaves the size alone, so only the digest can reveal the
    // change. A check that compared sizes, or hashed just the start of the file, would miss it.
    bytes[2 * 1048576 + 5] ^= 1;
    write_bytes(root / "packages/big.zim", bytes);
    fs::remove(root / "phet/index.html");
    // The file grows from 0 to 1 byte, a change that its size already shows. The file in
    // packages/sub is left alone and must still be reported as the same.
    write_bytes(root / "empty", "x");
    EXPECT_EQ(results(), (std::vector<std::pair<std::string, R>>{
                             {"empty", R::changed},
                             {"packages/big.zim", R::changed},
                             {"packages/sub/hotspot-receipt.json", R::same},
                             {"phet/index.html", R::missing}}));
}

TEST(ReceiptPage, EscapesEveryText) {
    // Markup is put into four different places: an item's title, its source, a choice and the
    // image name. The image name also tries to close the title element early.
    Receipt receipt = sample_receipt();
    receipt.items[0].title = "<script>alert(1)</script>";
    receipt.items[1].source = "https://example.org/?a=1&b=\"2\"";
    receipt.choices["name"] = "<b>school</b>";
    receipt.image_name = "x</title><script>";
    const std::string page = receipt_page(receipt);
    // This holds for the whole page, so the page cannot use a script element or a plain b element
    // of its own without failing here.
    EXPECT_THAT(page, Not(HasSubstr("<script>")));
    EXPECT_THAT(page, Not(HasSubstr("<b>")));
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(page, HasSubstr("https://example.org/?a=1&amp;b=&quot;2&quot;"));
    EXPECT_THAT(page, HasSubstr("&lt;b&gt;school&lt;/b&gt;"));
    // Choices that are not texts show as JSON.
    EXPECT_THAT(page, HasSubstr("<th>wifi_open</th><td>true</td>"));
    EXPECT_THAT(page, HasSubstr("PhET"));
}

// Every WiFi user can read the page and its JSON document: a file the builder gave from its own
// disk is named by its file name alone, whichever way it was written.
TEST(ReceiptPage, PageAndServedDocumentNameALocalSourceByItsFileNameOnly) {
    // The three local forms are a file URL, an absolute path and a relative path, and each has
    // "private" in a folder name. The web address has to stay whole, since it is already public.
    const struct {
        std::string source;
        std::string shown;
    } cases[] = {
        {"file:///home/teacher/private/zims/wikipedia_fr.zim", "wikipedia_fr.zim"},
        {"/home/teacher/private/hotspot-builds/my-master.img", "my-master.img"},
        {"../private/notes.zip", "notes.zip"},
        {"https://example.org/zims/phet.zip", "https://example.org/zims/phet.zip"},
    };
    for (const auto& c : cases) {
        Receipt receipt = sample_receipt();
        receipt.items[1].source = c.source;
        const std::string page = receipt_page(receipt);
        EXPECT_THAT(page, Not(HasSubstr("private"))) << c.source;
        // The surrounding tags make this an exact match, so a longer path that merely ends in the
        // file name does not pass.
        EXPECT_THAT(page, HasSubstr("<dd>" + c.shown + "</dd>")) << c.source;
        // The JSON document is served beside the page.
        const Receipt served = served_receipt(receipt);
        EXPECT_EQ(served.items[1].source, c.shown);
        EXPECT_EQ(served.items[0].source, receipt.items[0].source);
        EXPECT_THAT(receipt_to_json(served).dump(), Not(HasSubstr("private"))) << c.source;
    }
}

// On a phone the page may not be wider than the screen: the content is no
// longer a seven-column table, and every unbroken value (a digest, an
// address, a long name) may wrap.
TEST(ReceiptPage, HasNoWideTableAndWrapsLongValues) {
    Receipt receipt = sample_receipt();
    // 300 letters without a break give the browser no place to wrap unless the style allows one.
    receipt.items[1].source = "https://example.org/" + std::string(300, 'x') + ".zip";
    const std::string page = receipt_page(receipt);
    // No row of the page has more than a name and a value.
    for (std::size_t row = page.find("<tr>"); row != std::string::npos;
         row = page.find("<tr>", row + 1)) {
        // Cuts out one row, from its opening tag up to the next closing tag, so that cells of
        // later rows are not counted.
        const std::string line = page.substr(row, page.find("</tr>", row) - row);
        std::size_t cells = 0;
        for (const char* tag : {"<th>", "<td>"}) {
            for (std::size_t at = line.find(tag); at != std::string::npos;
                 at = line.find(tag, at + 1)) {
                ++cells;
            }
        }
        EXPECT_LE(cells, 2U) << line;
    }
    const std::string style = page.substr(page.find("<style>"), page.find("</style>"));
    for (const char* rule : {"dd {", "th, td {", "code {", ".item h3 {"}) {
        const auto at = style.find(rule);
        // The search must succeed before the text is cut below, since substr throws when given
        // npos as its start.
        ASSERT_NE(at, std::string::npos) << rule;
        // Looks only between the selector and its closing brace, so the same declaration under
        // another selector does not count.
        EXPECT_THAT(style.substr(at, style.find('}', at) - at),
                    HasSubstr("overflow-wrap: anywhere"))
            << rule;
    }
    // With the fixed layout the column widths do not follow the cell contents, so a long value
    // cannot push the table wider.
    EXPECT_THAT(style, HasSubstr("table-layout: fixed"));
    // Unknown fields are left out, not shown empty.
    EXPECT_THAT(page, Not(HasSubstr("<dd></dd>")));
    // The second sample item has no digest, version or language, so it would leave such empty
    // elements if they were printed regardless.
    EXPECT_THAT(page, Not(HasSubstr("<code></code>")));
}

}  // namespace
}  // namespace hotspot::testing
