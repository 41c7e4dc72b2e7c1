#include <gtest/gtest.h>

#include "bmp_builder.h"
#include "image/bitmap_data.h"
#include "platform/platform.h"

namespace {

TEST(BitmapData, InitGivesTheDefaults) {
    BitmapData* r = testing_bmp::NewRecord();
    EXPECT_EQ(r->width, 0u);
    EXPECT_EQ(r->height, 0u);
    EXPECT_EQ(r->stride, 0u);
    EXPECT_EQ(r->format, FormatNone);
    EXPECT_EQ(r->pixels, nullptr);
    EXPECT_EQ(r->resolution, 300u);
    EXPECT_EQ(r->colorCount, 0u);
    EXPECT_EQ(r->palette.count, 0u);
    EXPECT_EQ(r->BitsPerPixel(), 0u);
    EXPECT_EQ(r->PaddingBytes(), 1u);
    BitmapData::Destroy(r);
}

TEST(BitmapData, BitsPerPixelByCode) {
    const struct { PixelFormat code; uint32_t bits; } cases[] = {
        {0, 32}, {1, 32}, {2, 32}, {3, 24}, {4, 24}, {5, 8}, {8, 8}, {6, 1}, {7, 0}, {9, 0}, {-1, 0}};
    BitmapData r;
    r.Init();
    for (const auto& c : cases) {
        r.format = c.code;
        EXPECT_EQ(r.BitsPerPixel(), c.bits) << "code " << c.code;
    }
}

TEST(BitmapData, PaddingBytesWrapsIn32Bits) {
    const struct { PixelFormat format; uint32_t width, stride, expected; } cases[] = {
        {FormatRGB, 3, 9, 1}, {FormatRGB, 3, 12, 4}, {FormatBW, 10, 2, 2},
        {FormatBW, 16, 2, 1}, {FormatRGB, 1, 0, 4294967294u}};
    BitmapData r;
    r.Init();
    for (const auto& c : cases) {
        r.format = c.format;
        r.width = c.width;
        r.stride = c.stride;
        EXPECT_EQ(r.PaddingBytes(), c.expected) << c.width << "/" << c.stride;
    }
}

Palette PaletteOf(uint32_t n) {
    Palette p;
    p.Clear();
    for (uint32_t i = 0; i < n; ++i) p.Append(RgbTriple{static_cast<uint8_t>(i), 1, 2});
    return p;
}

TEST(BitmapData, AssignKeepsThePaletteOnlyForIndexedImages) {
    const struct { PixelFormat format; uint32_t entries, colors, wantCount, wantColors; } cases[] = {
        {FormatIndexed, 16, 16, 16, 16}, {FormatIndexed, 0, 16, 0, 0},
        {FormatIndexed, 2, 256, 2, 256}, {FormatRGB, 16, 16, 0, 0}, {FormatBW, 2, 2, 0, 0}};
    for (const auto& c : cases) {
        BitmapData* r = testing_bmp::NewRecord();
        const Palette p = PaletteOf(c.entries);
        r->Assign(static_cast<uint8_t*>(ZeroAlloc(4)), 2, 2, 2, 72, c.format, c.colors, &p);
        EXPECT_EQ(r->palette.count, c.wantCount);
        EXPECT_EQ(r->colorCount, c.wantColors);
        EXPECT_EQ(r->resolution, 72u);
        if (c.wantCount > 1) {
            EXPECT_EQ(r->palette.At(1).red, 1);
        }
        BitmapData::Destroy(r);
    }
}

TEST(BitmapData, DestroyFreesPixelsAndRecord) {
    const int64_t live = platformSeam.liveBlocks;
    BitmapData* empty = testing_bmp::NewRecord();
    BitmapData::Destroy(empty);
    BitmapData* full = testing_bmp::NewRecord();
    full->Assign(static_cast<uint8_t*>(ZeroAlloc(9)), 3, 1, 9, 300, FormatRGB, 0, nullptr);
    BitmapData::Destroy(full);
    EXPECT_EQ(platformSeam.liveBlocks, live);
}

TEST(Palette, HoldsTwoHundredFiftySixAppends) {
    Palette p;
    p.Clear();
    for (uint32_t i = 0; i < 256; ++i)
        p.Append(RgbTriple{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
    EXPECT_EQ(p.count, 256u);
    EXPECT_EQ(p.At(255).red, 255);
    EXPECT_EQ(p.At(255).green, 0);
}

}  // namespace
