#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "image/pixel_access.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record over `pixels`, which the test keeps alive; sized exactly, so that
// the sanitizer build sees any read past the buffer.
BitmapData RecordOver(Bytes& pixels, PixelFormat format, uint32_t width, uint32_t height,
                      uint32_t stride) {
    BitmapData r;
    r.Init();
    r.format = format;
    r.width = width;
    r.height = height;
    r.stride = stride;
    r.pixels = pixels.empty() ? nullptr : pixels.data();
    return r;
}

struct Rgb {
    int red, green, blue;
};

Rgb ColorAt(const BitmapData& r, int64_t x, int64_t y) {
    return {RedAt(r, x, y), GreenAt(r, x, y), BlueAt(r, x, y)};
}

#define EXPECT_COLOR(record, x, y, r, g, b)                                   \
    do {                                                                      \
        const Rgb got = ColorAt(record, x, y);                                \
        EXPECT_EQ(got.red, r) << "red at (" << (x) << ", " << (y) << ")";     \
        EXPECT_EQ(got.green, g) << "green at (" << (x) << ", " << (y) << ")"; \
        EXPECT_EQ(got.blue, b) << "blue at (" << (x) << ", " << (y) << ")";   \
    } while (0)

TEST(SameColor, AllThreeChannelsMustMatch) {
    const struct { RgbTriple a, b; bool same; } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, true},  {{0, 2, 3}, {1, 2, 3}, false},
        {{1, 0, 3}, {1, 2, 3}, false}, {{1, 2, 0}, {1, 2, 3}, false},
        {{3, 2, 1}, {1, 2, 3}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameColor(c.a, c.b), c.same);
}

// Rows with padding bytes behind the pixels, so a lookup that ignores the
// stride lands on the wrong bytes.
TEST(ColorLookup, RgbTakesThreeBytesPerPixelAlongTheStride) {
    Bytes px = {10, 20, 30, 40, 50, 60, 0xEE, 0xEE,
                70, 80, 90, 100, 110, 120, 0xEE, 0xEE};
    const BitmapData r = RecordOver(px, FormatRGB, 2, 2, 8);
    EXPECT_COLOR(r, 0, 0, 10, 20, 30);
    EXPECT_COLOR(r, 1, 0, 40, 50, 60);
    EXPECT_COLOR(r, 0, 1, 70, 80, 90);
    EXPECT_COLOR(r, 1, 1, 100, 110, 120);
}

TEST(ColorLookup, GrayGivesItsLevelOnEveryChannel) {
    Bytes px = {77, 0, 0, 0, 1, 255, 0, 0};
    const BitmapData r = RecordOver(px, FormatGray, 2, 2, 4);
    EXPECT_COLOR(r, 0, 0, 77, 77, 77);
    EXPECT_COLOR(r, 1, 0, 0, 0, 0);
    EXPECT_COLOR(r, 0, 1, 1, 1, 1);
    EXPECT_COLOR(r, 1, 1, 255, 255, 255);
}

TEST(ColorLookup, BlackAndWhiteReadsTheMostSignificantBitFirst) {
    // Width 10: row 0 is 0x80 0x40, row 1 its complement.
    Bytes px = {0x80, 0x40, 0x7F, 0xBF};
    const BitmapData r = RecordOver(px, FormatBW, 10, 2, 2);
    const int row0[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(BitAt(r, x, 0), row0[x]) << "x " << x;
        EXPECT_EQ(BitAt(r, x, 1), 1 - row0[x]) << "x " << x;
        const int level = 255 * row0[x];
        EXPECT_COLOR(r, x, 0, level, level, level);
        EXPECT_COLOR(r, x, 1, 255 - level, 255 - level, 255 - level);
    }
}

TEST(ColorLookup, IndexedAddressesTheWholeTableWhateverTheCount) {
    Bytes px = {3, 200, 201, 15};
    BitmapData r = RecordOver(px, FormatIndexed, 4, 1, 4);
    for (uint32_t i = 0; i < 16; ++i)
        r.palette.Append(RgbTriple{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 2),
                                   static_cast<uint8_t>(i * 3)});
    r.colorCount = 16;
    r.palette.At(201) = RgbTriple{9, 8, 7};  // stored beyond the count
    EXPECT_COLOR(r, 0, 0, 3, 6, 9);
    EXPECT_COLOR(r, 1, 0, 0, 0, 0);  // beyond the count, never stored: black
    EXPECT_COLOR(r, 2, 0, 9, 8, 7);
    EXPECT_COLOR(r, 3, 0, 15, 30, 45);
}

TEST(ColorLookup, CodesWithoutARowLayoutGiveBlack) {
    Bytes px(64, 0xAB);
    for (PixelFormat code : {FormatNone, 0, 1, 2, 4, 7, 9, 1000, -5}) {
        const BitmapData r = RecordOver(px, code, 2, 2, 16);
        EXPECT_COLOR(r, 0, 0, 0, 0, 0);
        EXPECT_COLOR(r, 1, 1, 0, 0, 0);
    }
}

// Every format with an exact-size buffer and the coordinates just outside,
// negative and far away: nothing is read and the colour is black.
TEST(ColorLookup, CoordinatesOutsideTheImageReadNothing) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const int64_t small = std::numeric_limits<int64_t>::min();
    const struct { int64_t x, y; } outside[] = {
        {-1, 0}, {0, -1}, {3, 0}, {0, 2}, {3, 2}, {big, 0}, {0, big}, {small, small},
        {int64_t{1} << 32, 0}, {0, (int64_t{1} << 32) + 1}};
    const struct { PixelFormat format; uint32_t stride; } formats[] = {
        {FormatRGB, 9}, {FormatGray, 3}, {FormatIndexed, 3}, {FormatBW, 1}};
    for (const auto& f : formats) {
        Bytes px(static_cast<size_t>(f.stride) * 2, 0xFF);
        BitmapData r = RecordOver(px, f.format, 3, 2, f.stride);
        r.palette.Append(RgbTriple{1, 2, 3});
        for (const auto& at : outside) {
            EXPECT_FALSE(IsInsideImage(r, at.x, at.y)) << f.format << ": " << at.x << ", " << at.y;
            EXPECT_COLOR(r, at.x, at.y, 0, 0, 0);
            EXPECT_EQ(BitAt(r, at.x, at.y), 0);
        }
        EXPECT_TRUE(IsInsideImage(r, 2, 1)) << f.format;
    }
}

TEST(ColorLookup, NoPixelsOrATooNarrowStrideHoldNoPixel) {
    Bytes none;
    EXPECT_FALSE(IsInsideImage(RecordOver(none, FormatRGB, 4, 4, 12), 0, 0));
    // Two RGB pixels need 6 bytes of each row; with a stride of 4 the second
    // pixel would reach into the next row.
    Bytes px(8, 0x55);
    const BitmapData r = RecordOver(px, FormatRGB, 2, 2, 4);
    EXPECT_TRUE(IsInsideImage(r, 0, 1));
    EXPECT_FALSE(IsInsideImage(r, 1, 1));
    EXPECT_COLOR(r, 1, 1, 0, 0, 0);
}

// Two records over their own copies of the same pixels; each case changes
// one thing in the second and states the result.
struct Pair {
    Bytes firstPixels, secondPixels;
    BitmapData first, second;

    Pair(PixelFormat format, uint32_t width, uint32_t height, uint32_t stride, Bytes pixels)
        : firstPixels(pixels), secondPixels(pixels) {
        first = RecordOver(firstPixels, format, width, height, stride);
        second = RecordOver(secondPixels, format, width, height, stride);
    }
};

TEST(IsSameImage, EveryFieldButTheColourCountCounts) {
    const Bytes px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const struct { const char* change; void (*apply)(BitmapData&); bool same; } cases[] = {
        {"nothing", [](BitmapData&) {}, true},
        {"width", [](BitmapData& r) { r.width = 1; }, false},
        {"height", [](BitmapData& r) { r.height = 1; }, false},
        {"stride", [](BitmapData& r) { r.stride = 4; }, false},
        {"resolution", [](BitmapData& r) { r.resolution = 72; }, false},
        {"format", [](BitmapData& r) { r.format = FormatGray; }, false},
        {"colour count", [](BitmapData& r) { r.colorCount = 7; }, true},
        {"palette of an RGB image", [](BitmapData& r) { r.palette.Append({9, 9, 9}); }, true},
        {"first pixel byte", [](BitmapData& r) { r.pixels[0] ^= 1; }, false},
        {"last pixel byte", [](BitmapData& r) { r.pixels[11] ^= 0x80; }, false},
    };
    for (const auto& c : cases) {
        Pair p(FormatRGB, 2, 2, 6, px);
        c.apply(p.second);
        EXPECT_EQ(IsSameImage(p.first, p.second), c.same) << c.change;
        EXPECT_EQ(IsSameImage(p.second, p.first), c.same) << c.change << ", reversed";
    }
    Pair p(FormatRGB, 2, 2, 6, px);
    EXPECT_TRUE(IsSameImage(p.first, p.first));
}

// The pixel bytes are compared last, over the second record's stride *
// height: with a shorter second buffer, a differing geometry must stop the
// comparison first (the sanitizer build would see the over-read).
TEST(IsSameImage, GeometryIsComparedBeforeAnyPixelByte) {
    Bytes tall(8, 0), flat(4, 0);
    const BitmapData a = RecordOver(tall, FormatGray, 4, 2, 4);
    const BitmapData b = RecordOver(flat, FormatGray, 4, 1, 4);
    EXPECT_FALSE(IsSameImage(a, b));
    EXPECT_FALSE(IsSameImage(b, a));
}

TEST(IsSameImage, BitsBehindTheLastPixelOfABlackAndWhiteRowCount) {
    // Width 10: the low six bits of each second byte hold no pixel.
    Pair p(FormatBW, 10, 2, 2, {0xFF, 0xC0, 0x00, 0x40});
    EXPECT_TRUE(IsSameImage(p.first, p.second));
    p.second.pixels[3] = 0x41;
    EXPECT_FALSE(IsSameImage(p.first, p.second));
    for (int x = 0; x < 10; ++x) EXPECT_EQ(BitAt(p.first, x, 1), BitAt(p.second, x, 1));
}

TEST(IsSameImage, OnlyTheFirstRecordsPaletteEntriesAreCompared) {
    Pair p(FormatIndexed, 2, 1, 2, {0, 1});
    p.first.palette.Append({0, 0, 0});
    p.first.palette.Append({255, 255, 255});
    p.second.palette = p.first.palette;
    for (uint8_t i = 2; i < 16; ++i) p.second.palette.Append({i, i, i});
    EXPECT_TRUE(IsSameImage(p.first, p.second));
    // The longer table's entries 2 to 15 are black in the shorter one.
    EXPECT_FALSE(IsSameImage(p.second, p.first));
    for (uint8_t i = 2; i < 16; ++i) p.first.palette.At(i) = RgbTriple{i, i, i};
    EXPECT_TRUE(IsSameImage(p.second, p.first));

    p.second.palette.At(1) = RgbTriple{255, 255, 254};
    EXPECT_FALSE(IsSameImage(p.first, p.second));
    EXPECT_FALSE(IsSameImage(p.second, p.first));
}

TEST(IsSameImage, ZeroSizedBuffersAreEqualWithoutComparingBytes) {
    Bytes none;
    const struct { uint32_t width, height, stride; } cases[] = {{0, 0, 0}, {5, 0, 5}, {0, 3, 0}};
    for (const auto& c : cases) {
        const BitmapData a = RecordOver(none, FormatGray, c.width, c.height, c.stride);
        const BitmapData b = RecordOver(none, FormatGray, c.width, c.height, c.stride);
        EXPECT_TRUE(IsSameImage(a, b)) << c.width << "x" << c.height;
    }
}

}  // namespace
