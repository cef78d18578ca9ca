#pragma once

// Real ZIM files for tests, written by the ZIM tools' own writer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_program.hpp"

namespace hotspot::testing {

// A ZIM file of one French page, whose metadata names it `name` with this
// title and description; `work` holds the page's source.
inline void make_zim(const std::filesystem::path& work, const std::filesystem::path& zim,
                     const std::string& name, const std::string& title = "Wikipédia test",
                     const std::string& description = "Une petite encyclopédie") {
    std::filesystem::create_directories(work / "site");
    std::ofstream(work / "site/index.html") << "<html><body>Bonjour hors ligne</body></html>";
    // The writer wants a 48x48 PNG illustration.
    const auto icon = run_program(
        {"/usr/bin/python3", "-c",
         "import struct, sys, zlib\n"
         "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + "
         "struct.pack('>I', zlib.crc32(t + d))\n"
         "raw = b''.join(b'\\x00' + b'\\x20\\x80\\xc0' * 48 for _ in range(48))\n"
         "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', "
         "struct.pack('>IIBBBBB', 48, 48, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw)) "
         "+ chunk(b'IEND', b''))\n"});
    ASSERT_EQ(icon.status, 0) << icon.err;
    std::ofstream(work / "site/icon.png", std::ios::binary) << icon.out;
    std::filesystem::create_directories(zim.parent_path());
    const auto made =
        run_program({"/usr/bin/zimwriterfs", "--welcome=index.html", "--illustration=icon.png",
                     "--language=fra", "--title=" + title, "--description=" + description,
                     "--creator=Tests", "--publisher=Tests", "--name=" + name, "--withoutFTIndex",
                     (work / "site").string(), zim.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
}

}  // namespace hotspot::testing
