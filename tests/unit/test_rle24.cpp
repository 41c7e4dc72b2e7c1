// OS/2 RLE24: files made by an encoder of our own from plain 24-bit rows
// must read as the plain 24-bit file of the same rows; damaged and hostile
// streams fail without a store outside the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp/rle24.h"
#include "image/pixel_access.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadBytes;

// Rows of blue, green, red (top row first) as RLE24: runs of two or more
// equal pixels as encoded runs, the pixels between them as absolute runs
// (three or more) or single encoded runs, an end of line after each row and
// an end of bitmap. Stored bottom row first unless `topDown`.
Bytes EncodeRle24(const std::vector<Bytes>& rows, bool topDown) {
    Bytes out;
    for (size_t n = 0; n < rows.size(); ++n) {
        const Bytes& row = rows[topDown ? n : rows.size() - 1 - n];
        const size_t width = row.size() / 3;
        auto same = [&row](size_t a, size_t b) {
            return row[3 * a] == row[3 * b] && row[3 * a + 1] == row[3 * b + 1] &&
                   row[3 * a + 2] == row[3 * b + 2];
        };
        size_t x = 0;
        while (x < width) {
            size_t run = 1;
            while (x + run < width && run < 255 && same(x, x + run)) ++run;
            if (run >= 2) {
                out.push_back(static_cast<uint8_t>(run));
                out.insert(out.end(), row.begin() + 3 * x, row.begin() + 3 * x + 3);
                x += run;
                continue;
            }
            size_t literal = 1;  // up to the next pair of equal pixels
            while (x + literal < width && literal < 255 &&
                   !(x + literal + 1 < width && same(x + literal, x + literal + 1)))
                ++literal;
            if (literal < 3) {
                for (size_t k = 0; k < literal; ++k) {
                    out.push_back(1);
                    out.insert(out.end(), row.begin() + 3 * (x + k), row.begin() + 3 * (x + k) + 3);
                }
            } else {
                out.push_back(0);
                out.push_back(static_cast<uint8_t>(literal));
                out.insert(out.end(), row.begin() + 3 * x, row.begin() + 3 * (x + literal));
                if ((3 * literal) % 2 != 0) out.push_back(0);
            }
            x += literal;
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

// Photo-like rows (every pixel differs), screenshot-like rows (long flat
// runs, runs past 255 pixels) and a mix.
std::vector<Bytes> Picture(uint32_t width, uint32_t height, int kind) {
    std::vector<Bytes> rows;
    uint32_t seed = 7;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t noise = static_cast<uint8_t>(seed >> 16);
            const bool flat = kind == 1 || (kind == 2 && (x / 5 + y) % 3 != 0);
            const uint8_t v = flat ? static_cast<uint8_t>((x / 300 + y / 2) * 40) : noise;
            row.push_back(v);
            row.push_back(static_cast<uint8_t>(flat ? 255 - v : v ^ 0x5A));
            row.push_back(static_cast<uint8_t>(flat ? 17 : x + y));
        }
        rows.push_back(row);
    }
    return rows;
}

BmpRecipe Rle24Recipe(uint32_t width, int32_t height, Bytes data, uint32_t infoSize = 64) {
    BmpRecipe s;
    s.infoSize = infoSize;
    s.width = width;
    s.height = height;
    s.bits = 24;
    s.compression = 4;
    s.data = std::move(data);
    return s;
}

TEST(Rle24, ReadsAsThePlainFileOfTheSameRows) {
    const struct { const char* name; uint32_t width, height; int kind; bool topDown; uint32_t info; }
        cases[] = {
            {"photo-like", 37, 9, 0, false, 64},    {"screenshot-like", 700, 6, 1, false, 64},
            {"mixed", 64, 20, 2, false, 64},        {"mixed, top-down", 64, 20, 2, true, 64},
            {"one pixel wide", 1, 5, 0, false, 64}, {"two wide, 20-byte header", 2, 3, 0, false, 20},
        };
    for (const auto& c : cases) {
        const std::vector<Bytes> rows = Picture(c.width, c.height, c.kind);
        const int32_t height = c.topDown ? -static_cast<int32_t>(c.height) : static_cast<int32_t>(c.height);
        BmpRecipe plain;
        plain.width = c.width;
        plain.height = static_cast<int32_t>(c.height);
        plain.data = BottomUp(rows);
        // A 20-byte header stops before the resolution: the default applies.
        if (c.info < 40) plain.xPelsPerMeter = 0;
        auto expected = ReadBytes(Build(plain));
        ASSERT_EQ(expected.status, 0) << c.name;
        auto out = ReadBytes(Build(Rle24Recipe(c.width, height, EncodeRle24(rows, c.topDown), c.info)));
        ASSERT_EQ(out.status, 0) << c.name << ": " << out.console;
        EXPECT_EQ(out.record->format, FormatRGB) << c.name;
        EXPECT_TRUE(IsSameImage(*out.record, *expected.record)) << c.name;
    }
}

// The decoder on its own, 3 x 2 pixels: what each code stores and where a
// stream must fail. Block rows top first, red, green, blue.
TEST(Rle24, CodesAndTheirBounds) {
    const Bytes zeroRow(9, 0);
    const struct {
        const char* name;
        Bytes stream;
        bool ok;
        std::vector<Bytes> rows;
    } cases[] = {
        {"run, end of line, absolute run with its pad byte, end",
         {2, 1, 2, 3, 0, 0, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1},
         true, {{6, 5, 4, 9, 8, 7, 12, 11, 10}, {3, 2, 1, 3, 2, 1, 0, 0, 0}}},
        {"delta over a pixel and up a row", {0, 2, 1, 1, 1, 9, 9, 9, 0, 1}, true,
         {{0, 0, 0, 9, 9, 9, 0, 0, 0}, zeroRow}},
        {"early end of bitmap leaves zeros", {1, 1, 2, 3, 0, 1}, true, {zeroRow, {3, 2, 1, 0, 0, 0, 0, 0, 0}}},
        {"no end of bitmap after the last row", {3, 1, 1, 1, 0, 0, 3, 2, 2, 2}, true,
         {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 1}}},
        {"odd absolute run at the very end without its pad byte", {0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         true, {{3, 2, 1, 6, 5, 4, 9, 8, 7}, zeroRow}},
        {"data ends before the image does", {3, 1, 1, 1, 0, 0}, false, {}},
        {"nothing at all", {}, false, {}},
        {"cut inside a run", {3, 1, 1}, false, {}},
        {"cut after an escape", {0}, false, {}},
        {"cut inside a delta", {0, 2, 1}, false, {}},
        {"cut inside an absolute run", {0, 3, 1, 2, 3, 4}, false, {}},
        {"run past the row end", {4, 1, 1, 1, 0, 1}, false, {}},
        {"absolute run past the row end", {1, 0, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1}, false, {}},
        {"delta past the row end", {0, 2, 4, 0, 0, 1}, false, {}},
        {"delta past the image", {0, 2, 0, 3, 0, 1}, false, {}},
        {"run below the last row", {0, 0, 0, 0, 1, 1, 1, 1, 0, 1}, false, {}},
    };
    for (const auto& c : cases) {
        // Guard bytes on both sides of the zero-filled block: a store
        // outside it shows there.
        Bytes guarded(16, 0xEE);
        guarded.resize(16 + 2 * 9, 0);
        guarded.resize(guarded.size() + 16, 0xEE);
        const bool ok = DecodeRle24(c.stream.data(), c.stream.size(), 3, 2, 9, guarded.data() + 16, false);
        EXPECT_EQ(ok, c.ok) << c.name;
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_EQ(guarded[k], 0xEE) << c.name;
            EXPECT_EQ(guarded[guarded.size() - 1 - k], 0xEE) << c.name;
        }
        if (!c.ok) continue;
        EXPECT_EQ(Bytes(guarded.begin() + 16, guarded.begin() + 25), c.rows[0]) << c.name;
        EXPECT_EQ(Bytes(guarded.begin() + 25, guarded.begin() + 34), c.rows[1]) << c.name;
    }
}

// Compression 4 means RLE24 only at 24 bits of an OS/2 version 2 header;
// a damaged stream fails as damaged rows do.
TEST(Rle24, ReaderLinesForRefusedAndDamagedFiles) {
    BmpRecipe eightBit = Rle24Recipe(2, 1, {2, 1, 0, 1});
    eightBit.bits = 8;
    eightBit.palette = testing_bmp::GrayTable(256);
    BmpRecipe windows = Rle24Recipe(2, 1, {2, 1, 2, 3, 0, 1}, 40);
    const struct { const char* name; Bytes bytes; int status; const char* line; } cases[] = {
        {"cut inside a run", Build(Rle24Recipe(2, 2, {2, 1, 2, 3, 0, 0, 2, 1})), -1, "BMP READ DATA FAIL.\n"},
        {"run past the row", Build(Rle24Recipe(2, 1, {3, 1, 2, 3, 0, 1})), -1, "BMP READ DATA FAIL.\n"},
        {"8 bits", Build(eightBit), -1, "Unsupported compresion of BMP file.\n"},
        {"40-byte header: a JPEG stream", Build(windows), -1, "Unsupported compresion of BMP file.\n"},
    };
    for (const auto& c : cases) {
        const int64_t live = platformSeam.liveBlocks;
        auto out = ReadBytes(c.bytes);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.console, c.line) << c.name;
        EXPECT_EQ(platformSeam.liveBlocks, live + 1) << c.name;  // only the record
    }
}

}  // namespace
