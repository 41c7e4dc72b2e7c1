#include <gtest/gtest.h>

#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadBytes;
using testing_bmp::Truncated;

const RgbTriple kBlack{0, 0, 0};
const RgbTriple kWhite{255, 255, 255};
const RgbTriple kRed{255, 0, 0};

BmpRecipe Gray8(uint32_t width, int32_t height, const std::vector<Bytes>& rowsTopFirst) {
    BmpRecipe s;
    s.width = width;
    s.height = height;
    s.bits = 8;
    s.palette = testing_bmp::GrayTable(256);
    s.data = BottomUp(rowsTopFirst);
    return s;
}

TEST(Reader, EightBitRowsLandTopRowFirst) {
    auto out = ReadBytes(Build(Gray8(3, 2, {{1, 2, 3}, {4, 5, 6}})));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.console, "");
    EXPECT_EQ(out.record->format, FormatIndexed);
    EXPECT_EQ(out.record->width, 3u);
    EXPECT_EQ(out.record->height, 2u);
    EXPECT_EQ(out.record->stride, 3u);
    EXPECT_EQ(out.Row(0), (Bytes{1, 2, 3}));
    EXPECT_EQ(out.Row(1), (Bytes{4, 5, 6}));
    EXPECT_EQ(out.record->colorCount, 256u);
    EXPECT_EQ(out.record->palette.count, 256u);
    EXPECT_EQ(out.record->palette.At(255).green, 255);
}

TEST(Reader, NegativeHeightGivesTheSameRecord) {
    BmpRecipe topDown = Gray8(3, -2, {});
    topDown.data = BottomUp({{4, 5, 6}, {1, 2, 3}});  // stored top row first
    auto out = ReadBytes(Build(topDown));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.record->height, 2u);
    EXPECT_EQ(out.Row(0), (Bytes{1, 2, 3}));
    EXPECT_EQ(out.Row(1), (Bytes{4, 5, 6}));
}

struct BwCase {
    const char* name;
    std::vector<RgbTriple> table;
    PixelFormat format;
    Bytes row0;  // record row 0 for stored row bytes 0x80 0x40
};

TEST(Reader, OneBitTablesDecideBlackAndWhite) {
    const BwCase cases[] = {
        {"black-white", {kBlack, kWhite}, FormatBW, {0x80, 0x40}},
        {"white-black", {kWhite, kBlack}, FormatBW, {0x7F, 0xBF}},
        {"red-white", {kRed, kWhite}, FormatIndexed, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const BwCase& c : cases) {
        BmpRecipe s;
        s.width = 10;
        s.height = 1;
        s.bits = 1;
        s.palette = c.table;
        s.data = BottomUp({{0x80, 0x40}});
        auto out = ReadBytes(Build(s));
        ASSERT_EQ(out.status, 0) << c.name << out.console;
        EXPECT_EQ(out.record->format, c.format) << c.name;
        EXPECT_EQ(out.Row(0), c.row0) << c.name;
        EXPECT_EQ(out.record->colorCount, c.format == FormatBW ? 0u : 2u) << c.name;
    }
}

TEST(Reader, ThreeColourOneBitTableIsNeverBlackAndWhite) {
    BmpRecipe s;
    s.width = 2;
    s.bits = 1;
    s.palette = {kBlack, kWhite, kRed};
    s.data = BottomUp({{0x40}});
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.record->format, FormatIndexed);
    EXPECT_EQ(out.Row(0), (Bytes{0, 1}));
    EXPECT_EQ(out.record->colorCount, 3u);
}

TEST(Reader, ResolutionFromPixelsPerMetre) {
    const struct { uint32_t ppm, dpi; } cases[] = {{0, 200}, {100, 3}, {39, 1}, {1, 0}, {11811, 300}};
    for (const auto& c : cases) {
        BmpRecipe s = Gray8(1, 1, {{9}});
        s.xPelsPerMeter = c.ppm;
        auto out = ReadBytes(Build(s));
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.record->resolution, c.dpi) << c.ppm;
    }
}


std::vector<testing_bmp::ReadFailureCase> FailureCases() {
    const Bytes gray = Build(Gray8(3, 2, {{1, 2, 3}, {4, 5, 6}}));
    Bytes notBm = gray;
    notBm[1] = 'A';
    BmpRecipe depth0 = Gray8(1, 1, {{0}});
    depth0.bits = 0;
    BmpRecipe depth3 = depth0;
    depth3.bits = 3;
    BmpRecipe defaultTable = Gray8(1, 1, {{0}});
    defaultTable.clrUsed = 0;
    defaultTable.palette.resize(100);
    defaultTable.data.clear();
    BmpRecipe masks8 = Gray8(1, 1, {{0}});
    masks8.compression = 3;
    masks8.withMasks = true;
    BmpRecipe masks8Short = masks8;
    masks8Short.withMasks = false;
    masks8Short.data.clear();
    BmpRecipe masks16 = Gray8(1, 1, {});
    masks16.bits = 16;
    masks16.palette.clear();
    masks16.compression = 3;
    BmpRecipe huge = Gray8(0x10000, 0x10000, {});
    huge.palette.clear();
    huge.clrUsed = 1;
    huge.palette.push_back(kBlack);
    return {
        {"not BM", notBm, -1, "BMP READ HEADER FAIL.\n"},
        {"ends in header", Truncated(gray, 53), -1, "BMP READ HEADER FAIL.\n"},
        {"empty file", Bytes{}, -1, "BMP READ HEADER FAIL.\n"},
        {"depth 0", Build(depth0), -1, "Error: Unsuported BMP format\n"},
        {"depth 3", Build(depth3), -1, "Error: Unsuported BMP format\n"},
        {"default 256 entries, file ends inside", Build(defaultTable), -1, "BMP READ PALETTE FAIL.\n"},
        {"short rows", Truncated(gray, gray.size() - 5), -1, "BMP READ DATA FAIL.\n"},
        {"compression 3 on 8 bits", Build(masks8), -1, "Unsupported compresion of BMP file.\n"},
        {"compression 3 on 8 bits, file ends before the masks behind the table",
         Build(masks8Short), -3, "Error: can't read file '%s'\n"},
        {"16 bits, file ends within the masks after the header", Truncated(Build(masks16), 60), -3,
         "Error: can't read file '%s'\n"},
        {"block beyond 32 bits", Build(huge), -4, "Memory full.\n"},
    };
}

TEST(Reader, EachFailureHasItsStatusAndLine) {
    testing_bmp::ExpectReadFailures(FailureCases());
}

TEST(Reader, MissingFileAndEmptyPathCannotBeOpened) {
    auto missing = testing_bmp::ReadPath("/nonexistent/dir/a.bmp");
    EXPECT_EQ(missing.status, -3);
    EXPECT_EQ(missing.console, "Error: can't open '/nonexistent/dir/a.bmp'\n");
    auto empty = testing_bmp::ReadPath("");
    EXPECT_EQ(empty.status, -3);
    EXPECT_EQ(empty.console, "Error: can't open ''\n");
}

// The path is printed with control characters escaped, so that the line
// stays one line; UTF-8 and every other byte are left as they are.
TEST(Reader, FailureLineEscapesControlCharactersOfThePath) {
    auto out = testing_bmp::ReadPath("/nonexistent/a\nb\r\tc\x01\x1f\x7f d\xc3\xa9 '\\.bmp");
    EXPECT_EQ(out.status, -3);
    EXPECT_EQ(out.console,
              "Error: can't open '/nonexistent/a\\nb\\r\\tc\\x01\\x1f\\x7f d\xc3\xa9 '\\.bmp'\n");
}

TEST(Reader, ZeroDataOffsetTakesDataAfterTheTable) {
    BmpRecipe s = Gray8(2, 1, {{7, 8}});
    s.offBits = 0;
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.Row(0), (Bytes{7, 8}));
}

TEST(Reader, DataOffsetIsFollowed) {
    BmpRecipe s = Gray8(2, 1, {{7, 8}});
    s.offBits = 54 + 256 * 4 + 10;
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.Row(0), (Bytes{7, 8}));
}

TEST(Reader, LongerInfoHeaderHoldsTheTableAfterIt) {
    BmpRecipe s;
    s.infoSize = 124;
    s.width = 2;
    s.bits = 8;
    s.palette = {kRed, kWhite};
    s.data = BottomUp({{1, 0}});
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.record->palette.count, 2u);
    EXPECT_EQ(out.record->palette.At(0).red, 255);
    EXPECT_EQ(out.record->palette.At(0).green, 0);
    EXPECT_EQ(out.record->palette.At(1).green, 255);
    EXPECT_EQ(out.Row(0), (Bytes{1, 0}));
}

TEST(Reader, TableAboveTwoHundredFiftySixKeepsTheFirst) {
    BmpRecipe s = Gray8(2, 1, {{255, 0}});
    s.palette.push_back(kRed);  // entry 256 is stepped over
    s.palette.push_back(kRed);
    s.offBits = 0;
    auto out = ReadBytes(Build(s));
    ASSERT_EQ(out.status, 0) << out.console;
    EXPECT_EQ(out.record->palette.count, 256u);
    EXPECT_EQ(out.record->colorCount, 256u);
    EXPECT_EQ(out.Row(0), (Bytes{255, 0}));
}

TEST(Reader, NoMemoryForThePixelBlock) {
    const Bytes bytes = Build(Gray8(2, 1, {{1, 2}}));
    platformSeam.allocCalls = 0;
    platformSeam.failAllocAt = 2;  // the record is call 1
    auto out = ReadBytes(bytes);
    platformSeam.failAllocAt = 0;
    EXPECT_EQ(out.status, -4);
    EXPECT_EQ(out.console, "Memory full.\n");
}

}  // namespace
