// Cross-check against a decoder nobody here wrote: files of every accepted
// depth and compression, written by ImageMagick or built here, must decode to
// the pixels ImageMagick gave for them. Those files and pixels are kept under
// references/peer_decode (see its README): what ImageMagick makes and reads
// changes with its version, and our verdict must not. ImageMagick as
// installed today only adds a line to the peer report.
// 16-bit channels are compared on their top 5 bits: we shift them into
// place, ImageMagick scales them.
// 2-bit files have no peer at hand (neither ImageMagick nor Pillow reads
// them); the reader tests cover them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_report.h"
#include "peer_run.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::Build;
using testing_bmp::Bytes;

// ImageMagick's reading of a file as RGB bytes, top row first.
testing_bmp::PeerRun ConvertToRgb(const std::string& path) {
    return testing_bmp::RunPeer({"convert", path, "-depth", "8", "rgb:-"});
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
    const char* id;           // its reference files: peer_decode/<id>.bmp and .rgb
    const char* name;
    std::string convertArgs;  // how ImageMagick made the file that is kept (words; the
                              // path goes right after the last); empty: `bytes` are the file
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
    BmpRecipe s;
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
    BmpRecipe s;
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
    BmpRecipe s;
    s.width = 3;
    s.height = 2;
    s.bits = 16;
    s.data = {0xFF, 0x7F, 0x1F, 0x00, 0xE0, 0x03, 0, 0, 0x00, 0x7C, 0x34, 0x12, 0xAB, 0x55, 0, 0};
    return Build(s);
}

Bytes TopDownRgbFile() {
    BmpRecipe s;
    s.width = 2;
    s.height = -2;
    s.data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    return Build(s);
}

std::vector<PeerCase> PeerCases() {
    return {
        {"1bit_two_colours", "1 bit, two colours", kPlasma + "-colors 2 BMP3:", {}, 1, 0, FormatIndexed},
        {"1bit_black_white", "1 bit, black and white", "-size 13x7 pattern:gray50 -monochrome BMP3:", {},
         1, 0, FormatBW},
        {"1bit_white_black", "1 bit, white and black",
         "-size 13x7 pattern:gray50 -monochrome -negate BMP3:", {}, 1, 0, FormatBW},
        {"4bit", "4 bits", kPlasma + "-colors 16 BMP3:", {}, 4, 0, FormatIndexed},
        {"8bit", "8 bits", kPlasma + "-colors 200 -compress None BMP3:", {}, 8, 0, FormatIndexed},
        {"8bit_rle8", "8 bits, RLE8", kPlasma + "-colors 200 -compress RLE BMP3:", {}, 8, 1,
         FormatIndexed},
        {"16bit_555_fields", "16 bits, 5-5-5 bit fields, long header",
         kPlasma + "-define bmp:subtype=RGB555 BMP:", {}, 16, 3, FormatRGB},
        {"16bit_565_fields", "16 bits, 5-6-5 bit fields, long header",
         kPlasma + "-define bmp:subtype=RGB565 BMP:", {}, 16, 3, FormatRGB},
        {"24bit", "24 bits", kPlasma + "BMP3:", {}, 24, 0, FormatRGB},
        {"32bit_alpha", "32 bits with alpha", kPlasma + "-alpha set -define bmp3:alpha=true BMP3:", {},
         32, 0, FormatRGB},
        {"32bit_fields", "32 bits, bit fields, long header",
         kPlasma + "-alpha set -channel A -evaluate set 50% +channel BMP:", {}, 32, 3, FormatRGB},
        {"built_4bit_rle4", "4 bits, RLE4 built here", "", Rle4File(), 4, 2, FormatIndexed},
        {"built_8bit_rle8_delta", "8 bits, RLE8 with a delta built here", "", Rle8File(), 8, 1,
         FormatIndexed},
        {"built_16bit_555", "16 bits, compression 0 built here", "", Rgb555File(), 16, 0, FormatRGB},
        {"built_24bit_top_down", "24 bits, top row first built here", "", TopDownRgbFile(), 24, 0,
         FormatRGB},
    };
}

// 16-bit channels keep their top 5 bits only (see the head of the file).
Bytes Comparable(Bytes rgb, uint16_t depth) {
    if (depth == 16)
        for (uint8_t& v : rgb) v &= 0xF8;
    return rgb;
}

// The file of a case: ImageMagick's, as kept (or made afresh when the
// references are remade), or built here.
Bytes FileOf(const PeerCase& c, const std::string& reference) {
    if (c.convertArgs.empty()) return c.bytes;
    if (!testing_bmp::WritingReferences()) return testing_bmp::ReadReference(reference);
    const std::string path = testing_bmp::ScratchDir() + "/peer_made_" + c.id + ".bmp";
    std::vector<std::string> args = Words(c.convertArgs);
    args.back() += path;
    args.insert(args.begin(), "convert");
    const testing_bmp::PeerRun made = testing_bmp::RunPeer(args);
    if (made.status != 0) {
        ADD_FAILURE() << c.name << ": convert could not make the file: " << made.complaint;
        return {};
    }
    const Bytes file = testing_bmp::ReadFile(path);
    testing_bmp::WriteReference(reference, file);
    return file;
}

TEST(PeerDecode, EveryDepthAndCompressionMatchesImageMagick) {
    const bool writing = testing_bmp::WritingReferences();
    for (const PeerCase& c : PeerCases()) {
        const std::string base = std::string("peer_decode/") + c.id;
        const Bytes file = FileOf(c, base + ".bmp");
        ASSERT_GE(file.size(), 54u) << c.name;
        EXPECT_EQ(file[28] | file[29] << 8, c.depth) << c.name << ": file depth";
        EXPECT_EQ(file[30], c.compression) << c.name << ": file compression";

        const std::string path = testing_bmp::WriteFile(std::string("peer_") + c.id + ".bmp", file);
        auto ours = testing_bmp::ReadPath(path);
        ASSERT_EQ(ours.status, 0) << c.name << ": " << ours.console;
        EXPECT_EQ(ours.record->format, c.format) << c.name;
        const uint32_t width = ours.record->width;
        const Bytes mine = Comparable(RecordRgb(*ours.record), c.depth);

        if (writing || testing_bmp::PeerReportWanted()) {
            const testing_bmp::PeerRun peer = ConvertToRgb(path);
            const char* verdict = testing_bmp::ReportPixels("ImageMagick", c.id, peer, mine,
                                                            Comparable(peer.output, c.depth), width);
            if (writing) {
                // Only pixels that ImageMagick and we agree on become the reference.
                ASSERT_STREQ(verdict, testing_bmp::kAgree) << c.name << ": " << peer.complaint;
                testing_bmp::WriteReference(base + ".rgb", peer.output);
                continue;
            }
        }
        const Bytes want = Comparable(testing_bmp::ReadReference(base + ".rgb"), c.depth);
        EXPECT_EQ(testing_bmp::FirstDifference(want, mine, width), "") << c.name;
    }
}

}  // namespace
