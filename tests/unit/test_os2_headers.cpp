// The 12-byte OS/2 header and the OS/2 version 2 headers (16 to 64 bytes):
// each picture must read like the same picture in a 40-byte header, and its
// pixels must be those Pillow gave, which reads the 12- and 64-byte kinds.
// Pillow's pixels are kept under references/os2_headers (see its README);
// Pillow as installed today only adds a line to the peer report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/pixel_access.h"
#include "peer_report.h"
#include "reader_fixture.h"

#if !defined(_WIN32)
#include "peer_run.h"
#endif

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadBytes;
using testing_bmp::Truncated;
using testing_bmp::ReadOutcome;

const RgbTriple kBlack{0, 0, 0};
const RgbTriple kWhite{255, 255, 255};

// Table entries or pixel bytes that are the same on every run.
struct Random {
    uint32_t state;
    uint8_t Next() {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    }
};

// A picture as stored: packed rows, top row first, and its colour table.
struct Picture {
    uint32_t width;
    uint32_t height;
    uint16_t bits;
    std::vector<RgbTriple> table;
    std::vector<Bytes> rows;
};

// Random indices below the table's size on the palette depths, random bytes
// on the others; `table` empty: `colors` random entries.
Picture MakePicture(uint16_t bits, uint32_t width, uint32_t height, uint32_t colors,
                    std::vector<RgbTriple> table, uint32_t seed) {
    Random random{seed};
    Picture p{width, height, bits, std::move(table), {}};
    if (p.table.empty())
        for (uint32_t i = 0; i < colors; ++i)
            p.table.push_back(RgbTriple{random.Next(), random.Next(), random.Next()});
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row;
        if (bits > 8) {
            for (uint32_t i = 0; i < width * bits / 8; ++i) row.push_back(random.Next());
        } else {
            uint32_t acc = 0, used = 0;
            for (uint32_t x = 0; x < width; ++x) {
                acc = (acc << bits) | static_cast<uint32_t>(random.Next() % p.table.size());
                used += bits;
                if (used == 8) {
                    row.push_back(static_cast<uint8_t>(acc));
                    acc = used = 0;
                }
            }
            if (used > 0) row.push_back(static_cast<uint8_t>(acc << (8u - used)));
        }
        p.rows.push_back(row);
    }
    return p;
}

struct PictureCase {
    const char* name;
    uint32_t infoSize;
    uint16_t bits;
    uint32_t width;
    int32_t height;  // negative: stored top row first
    uint32_t colors;
    std::vector<RgbTriple> table;  // empty: `colors` random entries
    int32_t resolution;            // 200 where the header has no pixels-per-metre field
    bool peerReadsThisFile;        // Pillow reads the 12-, 40- and 64-byte kinds
    bool peerDecodesAlike;         // false: Pillow lacks 2 bits, scales 16-bit channels
};

std::ostream& operator<<(std::ostream& out, const PictureCase& c) { return out << c.name; }

const PictureCase kPictures[] = {
    {"core_1bit", 12, 1, 13, 3, 2, {}, 200, true, true},
    {"core_1bit_black_white", 12, 1, 19, 2, 0, {kBlack, kWhite}, 200, true, true},
    {"core_1bit_white_black", 12, 1, 9, 3, 0, {kWhite, kBlack}, 200, true, true},
    {"core_4bit", 12, 4, 9, 3, 16, {}, 200, true, true},
    {"core_8bit", 12, 8, 7, 5, 256, {}, 200, true, true},
    {"core_24bit", 12, 24, 5, 3, 0, {}, 200, true, true},
    {"v2_16_1bit", 16, 1, 10, 2, 2, {}, 200, false, true},
    {"v2_16_4bit", 16, 4, 11, 2, 16, {}, 200, false, true},
    {"v2_16_8bit", 16, 8, 6, 3, 256, {}, 200, false, true},
    {"v2_16_24bit", 16, 24, 6, 3, 0, {}, 200, false, true},
    {"v2_16_16bit", 16, 16, 5, 2, 0, {}, 200, false, false},
    {"v2_16_32bit", 16, 32, 3, 2, 0, {}, 200, false, true},
    {"v2_20_to_compression_8bit", 20, 8, 5, 2, 256, {}, 200, false, true},
    {"v2_28_to_xpels_4bit", 28, 4, 7, 2, 16, {}, 72, false, true},
    {"v2_36_to_clrused_4bit_5_colours", 36, 4, 9, 3, 5, {}, 72, false, true},
    {"v2_42_2bit", 42, 2, 7, 3, 4, {}, 72, false, false},
    {"v2_64_1bit", 64, 1, 17, 2, 2, {}, 72, true, true},
    {"v2_64_8bit_20_colours", 64, 8, 6, 3, 20, {}, 72, true, true},
    {"v2_64_8bit_top_row_first", 64, 8, 5, -4, 256, {}, 72, true, true},
    {"v2_64_24bit", 64, 24, 7, 2, 0, {}, 72, true, true},
    {"v2_64_32bit", 64, 32, 3, 3, 0, {}, 72, true, true},
};

Picture PictureOf(const PictureCase& c) {
    const uint32_t rows = static_cast<uint32_t>(c.height < 0 ? -c.height : c.height);
    return MakePicture(c.bits, c.width, rows, c.colors, c.table, c.infoSize * 100u + c.bits);
}

// The picture in a header of `infoSize` bytes; a 40-byte copy gets no
// pixels-per-metre where the OS/2 header lacks the field.
BmpRecipe RecipeOf(const PictureCase& c, uint32_t infoSize) {
    const Picture p = PictureOf(c);
    BmpRecipe s;
    s.infoSize = infoSize;
    s.width = c.width;
    s.height = c.height;
    s.bits = c.bits;
    s.palette = p.table;
    s.xPelsPerMeter = c.resolution == 200 ? 0 : 2835;
    s.data = BottomUp(p.rows);
    return s;
}

std::string CaseName(const ::testing::TestParamInfo<PictureCase>& row) {
    return row.param.name;
}

class Os2Picture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Os2Picture, ReadsLikeTheSamePictureInAFortyByteHeader) {
    const PictureCase& c = GetParam();
    auto os2 = ReadBytes(Build(RecipeOf(c, c.infoSize)));
    ASSERT_EQ(os2.status, 0) << os2.console;
    EXPECT_EQ(os2.console, "");
    auto windows = ReadBytes(Build(RecipeOf(c, 40)));
    ASSERT_EQ(windows.status, 0) << windows.console;

    EXPECT_EQ(os2.record->resolution, c.resolution);
    EXPECT_EQ(os2.record->colorCount, windows.record->colorCount);
    EXPECT_EQ(os2.record->palette.count, windows.record->palette.count);
    EXPECT_TRUE(IsSameImage(*os2.record, *windows.record));
}

INSTANTIATE_TEST_SUITE_P(Os2Headers, Os2Picture, ::testing::ValuesIn(kPictures), CaseName);

// Each pixel as red, green, blue, top row first.
Bytes RgbOf(const BitmapData& record) {
    Bytes out;
    for (uint32_t y = 0; y < record.height; ++y)
        for (uint32_t x = 0; x < record.width; ++x) {
            out.push_back(RedAt(record, x, y));
            out.push_back(GreenAt(record, x, y));
            out.push_back(BlueAt(record, x, y));
        }
    return out;
}

class Os2PictureAgainstPillow : public ::testing::TestWithParam<PictureCase> {};

// Pillow runs on the Linux side only; the Windows build under Wine holds
// its reads to the kept pixels all the same.
TEST_P(Os2PictureAgainstPillow, AgreesWithPillow) {
    const PictureCase& c = GetParam();
    const Bytes os2File = Build(RecipeOf(c, c.infoSize));
    auto ours = ReadBytes(os2File);
    ASSERT_EQ(ours.status, 0) << ours.console;
    EXPECT_EQ(ours.record->width, c.width);
    EXPECT_EQ(ours.record->height, static_cast<uint32_t>(c.height < 0 ? -c.height : c.height));
    const Bytes mine = RgbOf(*ours.record);
    const std::string reference = std::string("os2_headers/") + c.name + ".rgb";

#if !defined(_WIN32)
    const bool writing = testing_bmp::WritingReferences();
    if (writing || testing_bmp::PeerReportWanted()) {
        // Where Pillow does not take the header, it reads the 40-byte copy.
        const Bytes peerFile = c.peerReadsThisFile ? os2File : Build(RecipeOf(c, 40));
        const std::string peerPath = testing_bmp::WriteFile(std::string(c.name) + "_peer.bmp", peerFile);
        uint32_t width = 0, height = 0;
        const testing_bmp::PeerRun pillow = testing_bmp::DecodeWithPillow(peerPath, &width, &height);
        const char* verdict = testing_bmp::kDiffer;
        if (pillow.status == 0 && (width != c.width || height != ours.record->height))
            testing_bmp::ReportPeer(verdict, "Pillow", c.name,
                                    "size " + std::to_string(width) + " x " + std::to_string(height));
        else
            verdict = testing_bmp::ReportPixels("Pillow", c.name, pillow, mine, pillow.output, c.width);
        if (writing) {
            // Only pixels that Pillow and we agree on become the reference.
            ASSERT_STREQ(verdict, testing_bmp::kAgree) << pillow.complaint;
            testing_bmp::WriteReference(reference, pillow.output);
            return;
        }
    }
#endif
    EXPECT_EQ(testing_bmp::FirstDifference(testing_bmp::ReadReference(reference), mine, c.width), "");
}

std::vector<PictureCase> DecodedAlikeByPillow() {
    std::vector<PictureCase> out;
    for (const PictureCase& c : kPictures)
        if (c.peerDecodesAlike) out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Os2Headers, Os2PictureAgainstPillow,
                         ::testing::ValuesIn(DecodedAlikeByPillow()), CaseName);

// A 12-byte header states no colour count: the depth gives it, but the table
// never reaches past bfOffBits.
TEST(Os2Headers, CoreTableEndsAtTheDataOffset) {
    const std::vector<RgbTriple> five = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
    const struct {
        const char* name;
        uint16_t bits;
        std::vector<RgbTriple> stored;
        int64_t offBits;  // -1: right behind the stored entries
        uint32_t colorCount;
        PixelFormat format;
        Bytes top, bottom;  // stored rows of 4 pixels
        Bytes row0, row1;   // the record's rows
    } cases[] = {
        {"8 bits, 5 entries", 8, five, -1, 5, FormatIndexed,
         {0, 1, 4, 3}, {2, 2, 0, 1}, {0, 1, 4, 3}, {2, 2, 0, 1}},
        {"8 bits, 5 entries and 2 spare bytes", 8, five, 26 + 15 + 2, 5, FormatIndexed,
         {4, 4, 1, 0}, {3, 2, 1, 0}, {4, 4, 1, 0}, {3, 2, 1, 0}},
        {"4 bits, no offset: all 16", 4, testing_bmp::GrayTable(16), 0, 16, FormatIndexed,
         {0x01, 0xF3}, {0x20, 0x0E}, {0, 1, 15, 3}, {2, 0, 0, 14}},
        {"1 bit, one entry: never black and white", 1, {kBlack}, -1, 1, FormatIndexed,
         {0xA0}, {0x50}, {1, 0, 1, 0}, {0, 1, 0, 1}},
        {"1 bit, no offset: black and white", 1, {kBlack, kWhite}, 0, 0, FormatBW,
         {0xA0}, {0x50}, {0xA0}, {0x50}},
    };
    for (const auto& c : cases) {
        BmpRecipe s;
        s.infoSize = 12;
        s.width = 4;
        s.height = 2;
        s.bits = c.bits;
        s.palette = c.stored;
        s.offBits = c.offBits;
        s.data = BottomUp({c.top, c.bottom});
        auto out = ReadBytes(Build(s));
        ASSERT_EQ(out.status, 0) << c.name << out.console;
        EXPECT_EQ(out.record->format, c.format) << c.name;
        EXPECT_EQ(out.record->colorCount, c.colorCount) << c.name;
        for (uint32_t i = 0; i < c.colorCount; ++i)
            EXPECT_TRUE(SameColor(out.record->palette.At(i), c.stored[i])) << c.name << " entry " << i;
        EXPECT_EQ(out.Row(0), c.row0) << c.name;
        EXPECT_EQ(out.Row(1), c.row1) << c.name;
    }
}

TEST(Os2Headers, CoreTwentyFourBitDataFollowsTheHeader) {
    BmpRecipe s;
    s.infoSize = 12;
    s.width = 2;
    s.height = 2;
    s.bits = 24;
    s.offBits = 0;
    s.data = BottomUp({{3, 2, 1, 6, 5, 4}, {9, 8, 7, 12, 11, 10}});
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.record->format, FormatRGB);
    EXPECT_EQ(out.Row(0), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out.Row(1), (Bytes{7, 8, 9, 10, 11, 12}));
}

// 52 and 56 stay Windows headers: their masks are at 54, inside the header,
// and compression 3 means bit fields there.
TEST(Os2Headers, FiftyTwoAndFiftySixByteHeadersKeepTheirMasks) {
    const BmpRecipe fortyByte =
        testing_bmp::Masked565(2, {{0x00, 0xF8, 0xE0, 0x07}, {0x1F, 0x00, 0xFF, 0xFF}});
    auto expected = ReadBytes(Build(fortyByte));
    ASSERT_EQ(expected.status, 0) << expected.console;
    for (uint32_t size : {52u, 56u}) {
        BmpRecipe s = fortyByte;
        s.infoSize = size;
        auto out = ReadBytes(Build(s));
        ASSERT_EQ(out.status, 0) << size << out.console;
        EXPECT_TRUE(IsSameImage(*out.record, *expected.record)) << size;
    }
}

// Sizes above 32767 must not turn negative: such a height is no top-down file.
TEST(Os2Headers, CoreWidthAndHeightAreUnsigned) {
    const uint32_t big = 40000;
    BmpRecipe wide;
    wide.infoSize = 12;
    wide.bits = 8;
    wide.palette = testing_bmp::GrayTable(256);
    wide.width = big;
    Bytes row;
    for (uint32_t x = 0; x < big; ++x) row.push_back(static_cast<uint8_t>(x % 251));
    wide.data = BottomUp({row});
    auto outWide = ReadBytes(Build(wide));
    ASSERT_EQ(outWide.status, 0) << outWide.console;
    EXPECT_EQ(outWide.record->width, big);
    EXPECT_EQ(outWide.Row(0), row);

    BmpRecipe tall = wide;
    tall.width = 1;
    tall.height = static_cast<int32_t>(big);
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < big; ++y) rows.push_back(Bytes{static_cast<uint8_t>(y % 253)});
    tall.data = BottomUp(rows);
    auto outTall = ReadBytes(Build(tall));
    ASSERT_EQ(outTall.status, 0) << outTall.console;
    EXPECT_EQ(outTall.record->height, big);
    EXPECT_EQ(outTall.Row(0), (Bytes{0}));
    EXPECT_EQ(outTall.Row(big - 1), (Bytes{static_cast<uint8_t>((big - 1) % 253)}));
}


std::vector<testing_bmp::ReadFailureCase> FailureCases() {
    BmpRecipe core8;
    core8.infoSize = 12;
    core8.width = 3;
    core8.height = 2;
    core8.bits = 8;
    core8.palette = testing_bmp::GrayTable(256);
    core8.data = BottomUp({{1, 2, 3}, {4, 5, 6}});
    const Bytes core8File = Build(core8);
    BmpRecipe core3 = core8;
    core3.bits = 3;
    BmpRecipe coreHuge;
    coreHuge.infoSize = 12;
    coreHuge.width = 0xFFFF;
    coreHuge.height = 0xFFFF;
    BmpRecipe v2Short = core8;
    v2Short.infoSize = 16;
    const Bytes v2ShortFile = Build(v2Short);
    BmpRecipe huffman8 = core8;
    huffman8.infoSize = 64;
    huffman8.compression = 3;
    BmpRecipe huffman16;
    huffman16.infoSize = 20;
    huffman16.bits = 16;
    huffman16.compression = 3;
    BmpRecipe rle24on8 = huffman8;
    rle24on8.compression = 4;
    BmpRecipe windowsMasks;
    windowsMasks.bits = 16;
    windowsMasks.compression = 3;
    windowsMasks.withMasks = true;
    windowsMasks.masks[0] = 0x7C00;
    windowsMasks.infoSize = 52;
    BmpRecipe windowsMasks56 = windowsMasks;
    windowsMasks56.infoSize = 56;
    return {
        {"12, ends within its 26 header bytes", Truncated(core8File, 25), -1, "BMP READ HEADER FAIL.\n"},
        {"16, ends within its 30 header bytes", Truncated(v2ShortFile, 29), -1, "BMP READ HEADER FAIL.\n"},
        {"12, depth 3", Build(core3), -1, "Error: Unsuported BMP format\n"},
        {"12, ends within the 3-byte table", Truncated(core8File, 26 + 3 * 100), -1,
         "BMP READ PALETTE FAIL.\n"},
        {"16, ends within the 4-byte table", Truncated(v2ShortFile, 30 + 4 * 255 + 2), -1,
         "BMP READ PALETTE FAIL.\n"},
        {"12, rows short", Truncated(core8File, core8File.size() - 2), -1, "BMP READ DATA FAIL.\n"},
        {"12, 65535 x 65535 at 24 bits is beyond 32 bits", Build(coreHuge), -4, "Memory full.\n"},
        {"64, 8 bits, compression 3 (Huffman) is for 1 bit only", Build(huffman8), -1,
         "Unsupported compresion of BMP file.\n"},
        {"20, 16 bits, compression 3 is Huffman: no masks are read", Build(huffman16), -1,
         "Unsupported compresion of BMP file.\n"},
        {"64, 8 bits, compression 4 (RLE24) is for 24 bits only", Build(rle24on8), -1,
         "Unsupported compresion of BMP file.\n"},
        {"52 is a Windows header: masks at 54, file ends within them", Truncated(Build(windowsMasks), 60),
         -3, "Error: can't read file '%s'\n"},
        {"56 is a Windows header: masks at 54, file ends within them",
         Truncated(Build(windowsMasks56), 60), -3, "Error: can't read file '%s'\n"},
    };
}

// Named apart from the reader's own failure table: scratch files are named
// after the test alone.
TEST(Os2Headers, FailuresHaveTheirStatusAndLine) {
    testing_bmp::ExpectReadFailures(FailureCases());
}

}  // namespace
