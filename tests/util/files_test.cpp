#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/platform.hpp"
#include "util/rules.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each test gets its own scratch folder, removed whatever happens.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    fs::path write(const fs::path& name, const std::string& content) {
        fs::path target = dir_ / name;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << content;
        return target;
    }

    fs::path dir_;
};

std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

// The first word of a command's standard output.
std::string first_word_of(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, got);
    }
    ::pclose(pipe);
    return out.substr(0, out.find_first_of(" \n"));
}

void make_zip(const fs::path& fpath, const std::vector<std::string>& names) {
    int error = 0;
    zip_t* archive = zip_open(fpath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& name : names) {
        if (name.back() == '/') {
            ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        zip_source_t* source = zip_source_buffer(archive, name.data(), name.size(), 0);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(archive), 0);
}

TEST_F(FilesTest, ChecksumOfKnownContent) {
    EXPECT_EQ(get_checksum(write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(get_checksum(write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Chunk edges are where a reading loop drops or repeats bytes.
TEST_F(FilesTest, ChecksumMatchesSha256sumAcrossChunks) {
    const std::vector<std::size_t> sizes = {0,
                                            ONE_MiB + 1,
                                            CHECKSUM_CHUNK_SIZE - 1,
                                            CHECKSUM_CHUNK_SIZE,
                                            CHECKSUM_CHUNK_SIZE + 1,
                                            2 * CHECKSUM_CHUNK_SIZE};
    for (const auto size : sizes) {
        const fs::path file = write("chunk-" + std::to_string(size), random_bytes(size, size));
        const std::string expected = first_word_of("sha256sum '" + file.string() + "'");
        EXPECT_EQ(get_checksum(file), expected) << size;
        EXPECT_EQ(get_checksum_on_this_thread(file), expected) << size;
    }
    // 20 MiB, mostly a hole with random islands, as downloads preallocate.
    const fs::path sparse = dir_ / "sparse.img";
    {
        std::ofstream out(sparse, std::ios::binary);
        for (std::size_t offset : {std::size_t{0}, 9 * ONE_MiB, 20 * ONE_MiB - 4096}) {
            out.seekp(static_cast<std::streamoff>(offset));
            out << random_bytes(4096, static_cast<unsigned>(offset));
        }
    }
    ASSERT_EQ(fs::file_size(sparse), 20 * ONE_MiB);
    EXPECT_EQ(get_checksum(sparse), first_word_of("sha256sum '" + sparse.string() + "'"));
}

TEST_F(FilesTest, ReadFailuresNameThePath) {
    const fs::path missing = dir_ / "missing.bin";
    for (auto call : {+[](const fs::path& p) { (void)get_checksum(p); },
                      +[](const fs::path& p) { (void)get_checksum_on_this_thread(p); },
                      +[](const fs::path& p) { (void)b64encode(p); },
                      +[](const fs::path& p) { (void)get_folder_size(p); }}) {
        try {
            call(missing);
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), missing);
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
    }
    // A folder is not a readable file.
    EXPECT_THROW(get_checksum(dir_), fs::filesystem_error);
}

TEST_F(FilesTest, TempFoldersArePrivateAndUnique) {
    const fs::path parent = dir_ / "x" / "y";
    const fs::path first = get_temp_folder(parent);
    const fs::path second = get_temp_folder(parent);
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), parent);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    write("file", "");
    EXPECT_THROW(get_temp_folder(dir_ / "file"), fs::filesystem_error);
}

TEST_F(FilesTest, RelpathtoIsLexicalFromTheWorkingFolder) {
    const fs::path saved = fs::current_path();
    fs::create_directories(dir_ / "work" / "sub");
    fs::current_path(dir_ / "work");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {".", "."},
        {dir_ / "work", "."},
        {dir_ / "work" / "sub", "sub"},
        {"sub/", "sub"},
        {"sub/../logo.png", "logo.png"},
        {dir_ / "other" / "f.css", "../other/f.css"},
        {"/", fs::relative("/", dir_ / "work")},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(relpathto(path), expected) << path;
    }
    EXPECT_EQ(relpathto(std::nullopt), std::nullopt);
    fs::current_path(saved);
}

TEST_F(FilesTest, Base64EncodesAsRfc4648) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
    };
    for (const auto& [content, text] : cases) {
        EXPECT_EQ(b64encode(write("plain", content)), text) << text;
    }
}

// Larger than the encoder's piece, and not a multiple of 3, so padding shows only at the end.
TEST_F(FilesTest, Base64RoundTripsLargeBinaryFiles) {
    const std::string content = random_bytes(7 * ONE_MiB + 2, 7);
    const fs::path source = write("logo.png", content);
    const std::string text = b64encode(source);
    EXPECT_EQ(text, first_word_of("base64 -w0 '" + source.string() + "'"));
    EXPECT_EQ(text.find('\n'), std::string::npos);

    const fs::path out = dir_ / "out";
    fs::create_directory(out);
    const fs::path written = b64decode("logo.png", text, out);
    EXPECT_EQ(written, out / "logo.png");
    EXPECT_EQ(read_file(written), content);
}

TEST_F(FilesTest, Base64DecodeKeepsOnlyTheLastNameComponent) {
    const fs::path to = dir_ / "to";
    fs::create_directory(to);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../x.png", "x.png"}, {"/etc/y.css", "y.css"}, {"a/b/c.ico", "c.ico"}, {"d.ico", "d.ico"}};
    for (const auto& [fname, stored] : cases) {
        EXPECT_EQ(b64decode(fname, "Zm9v", to), to / stored);
        EXPECT_EQ(read_file(to / stored), "foo");
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.png"));
    // Writing again replaces the file.
    b64decode("x.png", "YmFy", to);
    EXPECT_EQ(read_file(to / "x.png"), "bar");
}

TEST_F(FilesTest, Base64DecodeRefusesBadInput) {
    const fs::path to = dir_ / "to";
    fs::create_directory(to);
    for (const auto& data :
         {"Zm9v!"s, "Zm9"s, "Zg="s, "Zg==Zg=="s, "Zm9v===="s, "\xc3\xa9"s, "Zm\0v"s}) {
        EXPECT_THROW(b64decode("bad.bin", data, to), std::invalid_argument) << data;
    }
    for (const auto* fname : {"", "..", "folder/"}) {
        EXPECT_THROW(b64decode(fname, "Zm9v", to), std::invalid_argument) << fname;
    }
    EXPECT_TRUE(fs::is_empty(to));
    EXPECT_THROW(b64decode("x.png", "Zm9v", dir_ / "missing"), fs::filesystem_error);
}

TEST(FilesExfat, NameFilter) {
    for (const char c : EXFAT_FORBIDDEN_CHARS) {
        EXPECT_FALSE(exfat_fnames_filter("a"s + c + "b")) << c;
    }
    for (const auto* name : {"plain.pdf", "with space & (parens)", "\xc3\xa9t\xc3\xa9.txt", ""}) {
        EXPECT_TRUE(exfat_fnames_filter(name)) << name;
    }
}

TEST_F(FilesTest, ZipNamesCheckedPerComponentOnceInOrder) {
    struct Case {
        std::vector<std::string> members;
        std::vector<std::string> offending;
    };
    const std::vector<Case> cases = {
        {{"docs/a?b.pdf", "docs/c.pdf"}, {"a?b.pdf"}},
        {{"docs/", "docs/c.pdf", "\xc3\xa9t\xc3\xa9.txt"}, {}},
        {{"x:y/", "x:y/1<2.txt", "x:y/ok", "z/1<2.txt", "q|r"}, {"x:y", "1<2.txt", "q|r"}},
        {{"/etc/passwd"}, {"/"}},
        {{"dir\\a.txt"}, {"dir\\a.txt"}},  // one name on hosts that split at "/" only
    };
    for (const auto& [members, offending] : cases) {
        const fs::path archive = dir_ / "test.zip";
        make_zip(archive, members);
        const auto [compatible, names] = ensure_zip_exfat_compatible(archive);
        EXPECT_EQ(compatible, offending.empty()) << members.front();
        EXPECT_EQ(names, offending) << members.front();
    }
}

TEST_F(FilesTest, ZipNamesSplitAtBackslashOnWindows) {
    const fs::path archive = dir_ / "win.zip";
    make_zip(archive, {"dir\\a.txt", "dir\\b?.txt"});
    set_platform(Platform::on_win32);
    const auto result = ensure_zip_exfat_compatible(archive);
    set_platform(native_platform());
    EXPECT_EQ(result, std::make_pair(false, std::vector<std::string>{"b?.txt"}));
}

TEST_F(FilesTest, ZipFailuresBecomeOneMessage) {
    const std::vector<fs::path> broken = {write("not.zip", "just text, no archive"),
                                          write("empty.zip", ""), dir_ / "missing.zip", dir_};
    for (const auto& archive : broken) {
        const auto [compatible, names] = ensure_zip_exfat_compatible(archive);
        EXPECT_FALSE(compatible) << archive;
        ASSERT_EQ(names.size(), 1u) << archive;
        EXPECT_NE(names[0].find(archive.string()), std::string::npos) << names[0];
    }
}

TEST_F(FilesTest, FolderSizeFollowsLinksAndEndsOnLoops) {
    write("tree/a.bin", std::string(1000, 'a'));
    write("tree/sub/b.bin", std::string(200, 'b'));
    write("tree/sub/deeper/c.bin", std::string(30, 'c'));
    write("outside/d.bin", std::string(4, 'd'));
    write("outside/dir/e.bin", std::string(50000, 'e'));
    const fs::path tree = dir_ / "tree";
    fs::create_symlink(dir_ / "outside" / "d.bin", tree / "link-to-file");
    fs::create_symlink(dir_ / "outside" / "dir", tree / "link-to-dir");
    fs::create_symlink(dir_ / "nowhere", tree / "dangling");
    fs::create_symlink(tree / "self", tree / "self");        // ELOOP on its own
    fs::create_symlink(tree, tree / "sub" / "back-to-top");  // a folder loop
    fs::create_symlink(tree / "sub", tree / "sub-again");    // the same folder twice
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(get_folder_size(tree), 1000u + 200 + 30 + 4 + 50000);
    EXPECT_EQ(get_folder_size(tree / "sub"), 200u + 30 + 1000 + 4 + 50000);
    fs::create_directory(dir_ / "empty");
    EXPECT_EQ(get_folder_size(dir_ / "empty"), 0u);
}

TEST_F(FilesTest, FreeSpaceOfTheHoldingVolume) {
    const std::uint64_t free = get_free_space_in_dir(dir_);
    const std::uint64_t reference = fs::space(dir_).available;
    EXPECT_GT(free, 0u);
    // Other programs write meanwhile; the two readings stay close.
    EXPECT_LT(free > reference ? free - reference : reference - free, 256 * ONE_MiB);
    EXPECT_THROW(get_free_space_in_dir(dir_ / "missing"), fs::filesystem_error);
}

// /dev/shm is another file system than the temporary folder here, where a
// plain rename fails.
TEST_F(FilesTest, MoveFileReplacesTheTargetWithinAndAcrossFileSystems) {
    move_file(write("a", "first"), write("b", "old"));
    EXPECT_EQ(read_file(dir_ / "b"), "first");
    EXPECT_FALSE(fs::exists(dir_ / "a"));

    std::string pattern = "/dev/shm/files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other = pattern;
    std::ofstream(other / "c", std::ios::binary) << "second";
    move_file(other / "c", dir_ / "b");
    EXPECT_EQ(read_file(dir_ / "b"), "second");
    EXPECT_FALSE(fs::exists(other / "c"));
    EXPECT_FALSE(fs::exists(dir_ / "b.part"));
    EXPECT_THROW(move_file(other / "missing", dir_ / "b"), fs::filesystem_error);
    EXPECT_EQ(read_file(dir_ / "b"), "second");  // a failed move changes nothing
    fs::remove_all(other);
}

}  // namespace
}  // namespace hotspot
