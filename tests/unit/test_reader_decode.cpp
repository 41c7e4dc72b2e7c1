// The reader's decode step: each depth and compression through ReadBmpFile,
// and how a cancel or a short pixel block ends a read.
#include <gtest/gtest.h>

#include "bmp/sizes.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadBytes;

struct DepthCase {
    const char* name;
    BmpRecipe recipe;
    PixelFormat format;
    std::vector<Bytes> rows;  // the record's rows, top first
};

BmpRecipe Recipe(uint32_t width, int32_t height, uint16_t bits, uint32_t compression, Bytes data) {
    BmpRecipe s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.compression = compression;
    s.data = std::move(data);
    if (bits <= 8) s.palette = testing_bmp::GrayTable(1u << bits);
    return s;
}

std::vector<DepthCase> DepthCases() {
    BmpRecipe rgb565 = Recipe(2, 1, 16, 3, BottomUp({{0xFF, 0xFF, 0x1F, 0x00}}));
    rgb565.withMasks = true;
    rgb565.masks[0] = 0xF800;
    rgb565.masks[1] = 0x07E0;
    rgb565.masks[2] = 0x001F;
    BmpRecipe swapped32 = Recipe(1, 1, 32, 3, {0x10, 0x20, 0x30, 0x00});
    swapped32.withMasks = true;
    swapped32.masks[0] = 0xFF;
    swapped32.masks[1] = 0xFF00;
    swapped32.masks[2] = 0xFF0000;
    // Compression 6: red, green, blue and alpha masks behind the header.
    BmpRecipe alpha32 = Recipe(1, 1, 32, 6, {0x10, 0x20, 0x30, 0x40});
    alpha32.withMasks = true;
    alpha32.masks[0] = 0xFF;
    alpha32.masks[1] = 0xFF00;
    alpha32.masks[2] = 0xFF0000;
    alpha32.offBits = 54 + 16;
    BmpRecipe wbRle = Recipe(10, 1, 1, 1, {0x01, 0xF0, 0x00, 0x01});
    wbRle.palette = {RgbTriple{255, 255, 255}, RgbTriple{0, 0, 0}};
    return {
        {"2 bits: indices, not scaled", Recipe(5, 1, 2, 0, BottomUp({{0x1B, 0xC0}})), FormatIndexed,
         {{0, 1, 2, 3, 3}}},
        {"4 bits: indices 0 to 15", Recipe(3, 1, 4, 0, BottomUp({{0x0F, 0x80}})), FormatIndexed,
         {{0, 15, 8}}},
        {"RLE8 on 8 bits", Recipe(3, 2, 8, 1, {0x03, 0x07, 0x00, 0x00, 0x02, 0x09, 0x00, 0x01}),
         FormatIndexed, {{9, 9, 0}, {7, 7, 7}}},
        {"RLE4 on 4 bits, expanded", Recipe(3, 2, 4, 2, {0x03, 0x12, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x01}),
         FormatIndexed, {{15, 0, 0}, {1, 2, 1}}},
        // Odd width, top row first: the second row's run goes on past its
        // end into the first row, clearing the half beside what it stores.
        {"RLE4 on 4 bits, top row first, a run past the row end",
         Recipe(3, -2, 4, 2, {0x03, 0x34, 0x00, 0x00, 0x05, 0x12, 0x00, 0x01}), FormatIndexed,
         {{1, 0, 3}, {1, 2, 1}}},
        {"RLE8 on 1 bit, white-black table: inverted to black and white", wbRle, FormatBW,
         {{0x0F, 0xFF}}},
        {"16 bits, compression 0: 5-5-5", Recipe(2, 2, 16, 0, BottomUp({{0xFF, 0x7F, 0x00, 0x00},
                                                                   {0x1F, 0x00, 0xE0, 0x03}})),
         FormatRGB, {{0xF8, 0xF8, 0xF8, 0, 0, 0}, {0, 0, 0xF8, 0, 0xF8, 0}}},
        {"16 bits, stored 5-6-5 masks", rgb565, FormatRGB, {{0xF8, 0xFC, 0xF8, 0, 0, 0xF8}}},
        {"32 bits, compression 0", Recipe(1, 1, 32, 0, {0x10, 0x20, 0x30, 0x00}), FormatRGB,
         {{0x30, 0x20, 0x10}}},
        {"32 bits, swapped stored masks", swapped32, FormatRGB, {{0x10, 0x20, 0x30}}},
        {"32 bits, compression 6: colour masks read, alpha mask stepped over", alpha32, FormatRGB,
         {{0x10, 0x20, 0x30}}},
        {"24 bits, compression 1 read as plain rows",
         Recipe(1, 2, 24, 1, BottomUp({{1, 2, 3}, {4, 5, 6}})), FormatRGB, {{3, 2, 1}, {6, 5, 4}}},
        {"24 bits, top row first", Recipe(1, -2, 24, 0, BottomUp({{4, 5, 6}, {1, 2, 3}})), FormatRGB,
         {{3, 2, 1}, {6, 5, 4}}},
    };
}

TEST(ReaderDecode, EachDepthAndCompression) {
    for (const DepthCase& c : DepthCases()) {
        auto out = ReadBytes(Build(c.recipe));
        ASSERT_EQ(out.status, 0) << c.name << ": " << out.console;
        EXPECT_EQ(out.record->format, c.format) << c.name;
        ASSERT_EQ(out.record->height, c.rows.size()) << c.name;
        for (uint32_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(out.Row(y), c.rows[y]) << c.name;
    }
}

// A JPEG or PNG stream is no rows: refused, not read as noise.
TEST(ReaderDecode, EmbeddedJpegAndPngAreRefused) {
    const struct { uint16_t bits; uint32_t compression; } cases[] = {{24, 4}, {32, 5}, {16, 4}};
    for (const auto& c : cases) {
        BmpRecipe s = Recipe(2, 2, c.bits, c.compression, {});
        s.data.assign(static_cast<size_t>(PaddedRowBytes(2, c.bits) * 2), 0x55);
        const int64_t live = platformSeam.liveBlocks;
        auto out = ReadBytes(Build(s));
        EXPECT_EQ(out.status, -1) << c.bits << "/" << c.compression;
        EXPECT_EQ(out.console, "Unsupported compresion of BMP file.\n") << c.compression;
        EXPECT_EQ(out.record->pixels, nullptr);
        EXPECT_EQ(platformSeam.liveBlocks, live + 1);  // only the record
    }
}

// A cancel seen while the pixels are decoded ends the read with status 1, no
// console line, the record untouched and nothing left allocated, whatever the
// depth.
TEST(ReaderDecode, CancelEndsTheReadWithStatusOne) {
    const struct { const char* name; uint16_t bits; uint64_t poll; } cases[] = {
        {"24 bits, first poll", 24, 1}, {"24 bits, third poll", 24, 3},
        {"16 bits, first poll", 16, 1}, {"32 bits, second poll", 32, 2},
        {"64 bits, second poll", 64, 2},
    };
    for (const auto& c : cases) {
        BmpRecipe s = Recipe(2, 40, c.bits, 0, {});
        s.data.assign(static_cast<size_t>(PaddedRowBytes(2, c.bits) * 40), 0x7F);
        const Bytes bytes = Build(s);
        const int64_t live = platformSeam.liveBlocks;
        platformSeam.cancelPolls = 0;
        platformSeam.cancelAtPoll = c.poll;
        auto out = ReadBytes(bytes);
        platformSeam.cancelAtPoll = 0;
        EXPECT_EQ(out.status, 1) << c.name;
        EXPECT_EQ(out.console, "") << c.name;
        EXPECT_EQ(out.record->pixels, nullptr) << c.name;
        EXPECT_EQ(out.record->format, FormatNone) << c.name;
        EXPECT_EQ(platformSeam.liveBlocks, live + 1) << c.name;  // only the record
    }
}

TEST(ReaderDecode, ShortOrUnobtainablePixelData) {
    BmpRecipe sixteen = Recipe(1, 2, 16, 0, BottomUp({{1, 2}, {3, 4}}));
    sixteen.data.resize(sixteen.data.size() - 2);  // only the last row's padding is missing
    BmpRecipe rgb = Recipe(2, 2, 24, 0, BottomUp({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}));
    rgb.data.resize(rgb.data.size() - 3);
    BmpRecipe rle = Recipe(4, 1, 8, 1, {0x00, 0x04, 0x01});
    const struct { const char* name; Bytes bytes; uint64_t failAlloc; int status; const char* line; }
        cases[] = {
            {"16 bits without the last padding", Build(sixteen), 0, -1, "BMP READ DATA FAIL.\n"},
            {"24 bits, last row short", Build(rgb), 0, -1, "BMP READ DATA FAIL.\n"},
            {"RLE8 ends inside an absolute run", Build(rle), 0, -1, "BMP READ DATA FAIL.\n"},
            // Calls: the record, the pixel block, then the working block (or
            // the expansion's block).
            {"no memory for the 16-bit working block", Build(Recipe(1, 1, 16, 0, {1, 2, 0, 0})), 3,
             -4, "Memory full.\n"},
            {"no memory for the 24-bit row buffer", Build(Recipe(1, 1, 24, 0, {1, 2, 3, 0})), 3, -1,
             "BMP READ DATA FAIL.\n"},
            // The stream is still read without the expansion's block; its
            // failure comes first.
            {"RLE4 ends inside a code, no memory for the expansion",
             Build(Recipe(4, 1, 4, 2, {0x04, 0x12, 0x00})), 3, -1, "BMP READ DATA FAIL.\n"},
        };
    for (const auto& c : cases) {
        const int64_t live = platformSeam.liveBlocks;
        platformSeam.allocCalls = 0;
        platformSeam.failAllocAt = c.failAlloc;
        auto out = ReadBytes(c.bytes);
        platformSeam.failAllocAt = 0;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.console, c.line) << c.name;
        EXPECT_EQ(out.record->pixels, nullptr) << c.name;
        EXPECT_EQ(platformSeam.liveBlocks, live + 1) << c.name;
    }
}

}  // namespace
