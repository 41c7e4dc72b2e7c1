// Cross-check against a decoder nobody here wrote: files of every accepted
// depth and compression, written by ImageMagick or built here, must decode to
// the pixels ImageMagick gives for them. 16-bit channels are compared on
// their top 5 bits: we shift them into place, ImageMagick scales them.
// 2-bit files have no peer at hand (neither ImageMagick nor Pillow reads
// them); the reader tests cover them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reader_fixture.h"

namespace {

using testing_bmp::BmpSpec;
using testing_bmp::Build;
using testing_bmp::Bytes;

// Runs ImageMagick's convert with `args`, straight and not through a shell
// (so that a memory checker tracing the test's children can leave it out);
// gives its exit status (-1: it could not be started) and its standard output.
int RunConvert(const std::vector<std::string>& args, Bytes* output) {
    std::vector<char*> argv;
    std::string name = "convert";
    argv.push_back(&name[0]);
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "convert", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        if (output != nullptr) output->insert(output->end(), buffer, buffer + n);
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The record's pixels as red, green, blue, top row first.
Bytes RecordRgb(const BitmapData& record) {
    Bytes out;
    for (uint32_t y = 0; y < record.height; ++y) {
        const uint8_t* row = record.pixels + static_cast<size_t>(y) * record.stride;
        for (uint32_t x = 0; x < record.width; ++x) {
            RgbTriple c{};
            if (record.format == FormatRGB) {
                c = RgbTriple{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
            } else if (record.format == FormatIndexed) {
                c = record.palette.At(row[x]);
            } else if (record.format == FormatBW) {
                const uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                c = RgbTriple{v, v, v};
            }
            out.push_back(c.red);
            out.push_back(c.green);
            out.push_back(c.blue);
        }
    }
    return out;
}

struct PeerCase {
    const char* name;
    std::string convertArgs;  // ImageMagick writes the file (words; the path goes right
                              // after the last); empty: `bytes` are the file
    Bytes bytes;
    uint16_t depth;           // checked in the file, so that each case tests what it says
    uint32_t compression;
    PixelFormat format;
};

const std::string kPlasma = "-seed 7 -size 13x7 plasma:fractal ";

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words(1);
    for (char c : text) {
        if (c != ' ')
            words.back() += c;
        else if (!words.back().empty())
            words.emplace_back();
    }
    if (words.back().empty()) words.pop_back();
    return words;
}

// 4-bit RLE: encoded runs of odd and even length, absolute runs of 3 and 5
// pixels (with and without padding), a delta and end-of-line codes.
Bytes Rle4File() {
    BmpSpec s;
    s.width = 7;
    s.height = 3;
    s.bits = 4;
    s.compression = 2;
    for (uint8_t i = 0; i < 16; ++i)
        s.palette.push_back(RgbTriple{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9),
                                      static_cast<uint8_t>(i * 5)});
    s.data = {0x03, 0x12, 0x00, 0x03, 0x45, 0x60, 0x01, 0xF0, 0x00, 0x00,  // row 0
              0x00, 0x05, 0x9A, 0xBC, 0xD0, 0x00, 0x02, 0x33, 0x00, 0x00,  // row 1
              0x00, 0x02, 0x03, 0x00, 0x04, 0xE7, 0x00, 0x01,              // row 2 via a delta
              0x00, 0x00};
    return Build(s);
}

// 8-bit RLE with a delta over two rows and an odd absolute run.
Bytes Rle8File() {
    BmpSpec s;
    s.width = 5;
    s.height = 4;
    s.bits = 8;
    s.compression = 1;
    for (uint32_t i = 0; i < 256; ++i)
        s.palette.push_back(RgbTriple{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7),
                                      static_cast<uint8_t>(255 - i)});
    s.data = {0x05, 0x11, 0x00, 0x00,                    // row 0
              0x00, 0x03, 0x21, 0x22, 0x23, 0x00, 0x00, 0x00,  // row 1: absolute 3
              0x00, 0x02, 0x01, 0x01, 0x02, 0x44, 0x00, 0x01,  // delta to row 3, column 1
              0x00, 0x00};
    return Build(s);
}

Bytes Rgb555File() {
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    s.bits = 16;
    s.data = {0xFF, 0x7F, 0x1F, 0x00, 0xE0, 0x03, 0, 0, 0x00, 0x7C, 0x34, 0x12, 0xAB, 0x55, 0, 0};
    return Build(s);
}

Bytes TopDownRgbFile() {
    BmpSpec s;
    s.width = 2;
    s.height = -2;
    s.data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    return Build(s);
}

std::vector<PeerCase> PeerCases() {
    return {
        {"1 bit, two colours", kPlasma + "-colors 2 BMP3:", {}, 1, 0, FormatIndexed},
        {"1 bit, black and white", "-size 13x7 pattern:gray50 -monochrome BMP3:", {}, 1, 0, FormatBW},
        {"1 bit, white and black", "-size 13x7 pattern:gray50 -monochrome -negate BMP3:", {}, 1, 0,
         FormatBW},
        {"4 bits", kPlasma + "-colors 16 BMP3:", {}, 4, 0, FormatIndexed},
        {"8 bits", kPlasma + "-colors 200 -compress None BMP3:", {}, 8, 0, FormatIndexed},
        {"8 bits, RLE8", kPlasma + "-colors 200 -compress RLE BMP3:", {}, 8, 1, FormatIndexed},
        {"16 bits, 5-5-5 bit fields, long header", kPlasma + "-define bmp:subtype=RGB555 BMP:", {},
         16, 3, FormatRGB},
        {"16 bits, 5-6-5 bit fields, long header", kPlasma + "-define bmp:subtype=RGB565 BMP:", {},
         16, 3, FormatRGB},
        {"24 bits", kPlasma + "BMP3:", {}, 24, 0, FormatRGB},
        {"32 bits with alpha", kPlasma + "-alpha set -define bmp3:alpha=true BMP3:", {}, 32, 0,
         FormatRGB},
        {"32 bits, bit fields, long header",
         kPlasma + "-alpha set -channel A -evaluate set 50% +channel BMP:", {}, 32, 3, FormatRGB},
        {"4 bits, RLE4 built here", "", Rle4File(), 4, 2, FormatIndexed},
        {"8 bits, RLE8 with a delta built here", "", Rle8File(), 8, 1, FormatIndexed},
        {"16 bits, compression 0 built here", "", Rgb555File(), 16, 0, FormatRGB},
        {"24 bits, top row first built here", "", TopDownRgbFile(), 24, 0, FormatRGB},
    };
}

TEST(PeerDecode, EveryDepthAndCompressionMatchesImageMagick) {
    if (RunConvert({"-version"}, nullptr) != 0)
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    int index = 0;
    for (const PeerCase& c : PeerCases()) {
        const std::string path =
            testing_bmp::ScratchDir() + "/peer" + std::to_string(index++) + ".bmp";
        if (c.convertArgs.empty()) {
            testing_bmp::WriteFile(path.substr(path.rfind('/') + 1), c.bytes);
        } else {
            std::vector<std::string> args = Words(c.convertArgs);
            args.back() += path;
            ASSERT_EQ(RunConvert(args, nullptr), 0) << c.name;
        }
        const Bytes file = testing_bmp::ReadFile(path);
        ASSERT_GE(file.size(), 54u) << c.name;
        EXPECT_EQ(file[28] | file[29] << 8, c.depth) << c.name << ": file depth";
        EXPECT_EQ(file[30], c.compression) << c.name << ": file compression";

        auto ours = testing_bmp::ReadPath(path);
        ASSERT_EQ(ours.status, 0) << c.name << ": " << ours.console;
        EXPECT_EQ(ours.record->format, c.format) << c.name;
        Bytes mine = RecordRgb(*ours.record);
        Bytes peer;
        EXPECT_EQ(RunConvert({path, "-depth", "8", "rgb:-"}, &peer), 0) << c.name;
        ASSERT_EQ(peer.size(), mine.size()) << c.name;
        if (c.depth == 16) {
            for (uint8_t& v : mine) v &= 0xF8;
            for (uint8_t& v : peer) v &= 0xF8;
        }
        EXPECT_EQ(mine, peer) << c.name;
    }
}

}  // namespace
