/*
 * Checks that a ZIM's illustration comes out as a PNG file byte for byte, and that archives
 * without a usable one give a log line and no file. The fixture builds one real ZIM and keeps the
 * icon it was made from as the expected bytes. Both tests ask for the picture in memory first and
 * for the written file second, so the two entry points are held to the same answer.
 */
#include "content/package_pictures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zim/writer/creator.h>
#include <zim/writer/item.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "support/zim_maker.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::ScratchFolder;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A ZIM of one page written with libzim's own writer, which, unlike the ZIM
// tools, takes a file without an illustration or with one of any bytes.
void write_zim(const fs::path& file, const std::optional<std::string>& illustration) {
    zim::writer::Creator creator;
    creator.configIndexing(false, "eng");
    creator.startZimCreation(file.string());
    creator.addItem(zim::writer::StringItem::create("index.html", "text/html", "Home",
                                                    zim::writer::Hints{}, "<p>Hello</p>"));
    creator.setMainPath("index.html");
    creator.addMetadata("Title", "No picture");
    creator.addMetadata("Language", "eng");
    if (illustration) {
        creator.addIllustration(ZIM_ILLUSTRATION_SIZE, *illustration);
    }
    creator.finishZimCreation();
}

class PackagePictures : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::make_zim(scratch_.path() / "work", good_, "wiki_test");
        // A fatal assertion inside a helper only leaves that helper, so the failure is tested here
        // before the icon is read.
        if (HasFatalFailure()) {
            return;
        }
        // What the ZIM tools were given as the illustration.
        icon_ = read_file(scratch_.path() / "work/site/icon.png");
    }

    ScratchFolder scratch_;
    // Built from scratch_, which must stay declared above it, because members are initialised in
    // declaration order.
    fs::path good_ = scratch_.path() / "good.zim";
    std::string icon_;
    RecordingLogger logger_;
};

TEST_F(PackagePictures, TheIllustrationOfARealZimIsWrittenUnderItsName) {
    // Without this a missing icon would read as empty and the comparisons would prove nothing.
    ASSERT_TRUE(icon_.starts_with("\x89PNG"));
    EXPECT_EQ(zim_illustration(good_, &logger_), icon_);

    const fs::path folder = scratch_.path() / "data" / PACKAGE_PICTURES_FOLDER;
    // The name already holds a dot, and .png is added after it: replacing the extension would give
    // wiki_test.png.
    EXPECT_TRUE(write_zim_picture(good_, folder, "wiki_test.fr", &logger_));
    EXPECT_EQ(read_file(folder / "wiki_test.fr.png"), icon_);
    // A single entry means that no temporary file stays beside the picture.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Every ZIM without a usable picture leaves no file and a line in the log,
// never an error: its card falls back on the generic picture.
TEST_F(PackagePictures, WithoutAUsableIllustrationNothingIsWrittenAndTheBuildGoesOn) {
    const fs::path none = scratch_.path() / "none.zim";
    write_zim(none, std::nullopt);
    const fs::path gif = scratch_.path() / "gif.zim";
    // The length is given because the bytes hold NULs: without it the string would end after 7
    // bytes instead of 10.
    write_zim(gif, std::string("GIF89a\x01\x00\x01\x00", 10));
    const std::string whole = read_file(good_);
    const fs::path truncated = scratch_.write("truncated.zim", whole.substr(0, whole.size() / 2));
    const fs::path text = scratch_.write("text.zim", "not a ZIM file at all");
    const fs::path empty = scratch_.write("empty.zim", "");

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {none, "none.zim has no illustration"},
        {gif, "The illustration of gif.zim is not a PNG"},
        {truncated, "Cannot read the illustration of truncated.zim"},
        {text, "Cannot read the illustration of text.zim"},
        {empty, "Cannot read the illustration of empty.zim"},
        {scratch_.path() / "absent.zim", "Cannot read the illustration of absent.zim"},
    };
    const fs::path folder = scratch_.path() / "pictures";
    for (const auto& [zim, line] : cases) {
        RecordingLogger logger;
        EXPECT_EQ(zim_illustration(zim, &logger), std::nullopt) << zim;
        EXPECT_FALSE(write_zim_picture(zim, folder, zim.stem().string(), &logger)) << zim;
        // The two calls together leave exactly two lines, and the count must hold before front()
        // may be used.
        ASSERT_EQ(logger.texts("std").size(), 2U) << zim;
        EXPECT_THAT(logger.texts("std").front(), HasSubstr(line));
        EXPECT_THAT(logger.texts("std").front(), HasSubstr("generic picture"));
    }
    // The folder itself must not appear until there is a picture to put in it.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace hotspot
