// 64-bit files: channel values made here from 8-bit sRGB levels with the
// inverse transfer function must read back as those levels, give or take 1;
// values beyond 0..1 clamp, alpha is dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::PutLe16;
using testing_bmp::ReadBytes;

// The stored value (1.0 is 8192) of an 8-bit sRGB level.
int16_t LinearOf(int level) {
    const double v = level / 255.0;
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    return static_cast<int16_t>(std::lround(linear * 8192.0));
}

struct Pixel {
    int16_t blue, green, red, alpha;
};

BmpRecipe Recipe64(uint32_t width, int32_t height, const std::vector<Pixel>& pixels) {
    BmpRecipe s;
    s.width = width;
    s.height = height;
    s.bits = 64;
    for (const Pixel& p : pixels)
        for (int16_t c : {p.blue, p.green, p.red, p.alpha}) PutLe16(s.data, static_cast<uint16_t>(c));
    return s;
}

// Every level in each channel, each pixel's channels different; rows stored
// as given, so that the file's first row is the image's bottom one.
TEST(Rgba64, LevelsComeBackWithinOne) {
    const uint32_t width = 256, height = 2;
    std::vector<Pixel> pixels;
    for (uint32_t k = 0; k < width * height; ++k) {
        const int level = static_cast<int>(k % 256);
        pixels.push_back({LinearOf(level), LinearOf(255 - level), LinearOf((level * 7) % 256),
                          static_cast<int16_t>(k * 37)});
    }
    for (bool topDown : {false, true}) {
        const int32_t h = topDown ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
        auto out = ReadBytes(Build(Recipe64(width, h, pixels)));
        ASSERT_EQ(out.status, 0) << out.console;
        EXPECT_EQ(out.record->format, FormatRGB);
        int worst = 0;
        for (uint32_t k = 0; k < width * height; ++k) {
            const uint32_t stored = k / width;
            const uint32_t y = topDown ? stored : height - 1 - stored;
            const uint8_t* rgb = out.record->pixels + y * out.record->stride + 3 * (k % width);
            const int level = static_cast<int>(k % 256);
            const int want[3] = {(level * 7) % 256, 255 - level, level};
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(rgb[c] - want[c]));
        }
        EXPECT_LE(worst, 1) << (topDown ? "top-down" : "bottom-up");
    }
}

TEST(Rgba64, ValuesBeyondZeroToOneClamp) {
    const std::vector<Pixel> pixels = {
        {-1, -8192, INT16_MIN, 0}, {8193, 16384, INT16_MAX, -1}, {0, 8192, 4096, 8192}};
    auto out = ReadBytes(Build(Recipe64(3, 1, pixels)));
    ASSERT_EQ(out.status, 0) << out.console;
    // Red, green, blue; half of full light is sRGB level 188.
    EXPECT_EQ(out.Row(0), (Bytes{0, 0, 0, 255, 255, 255, 188, 255, 0}));
}

TEST(Rgba64, RefusedAndShortFiles) {
    BmpRecipe masks = Recipe64(1, 1, {{0, 0, 0, 0}});
    masks.compression = 3;
    masks.withMasks = true;
    BmpRecipe shortData = Recipe64(2, 2, {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}});
    const struct { const char* name; Bytes bytes; int status; const char* line; } cases[] = {
        {"bit-field masks", Build(masks), -1, "Unsupported compresion of BMP file.\n"},
        {"a pixel short", Build(shortData), -1, "BMP READ DATA FAIL.\n"},
    };
    for (const auto& c : cases) {
        auto out = ReadBytes(c.bytes);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.console, c.line) << c.name;
    }
}

}  // namespace
