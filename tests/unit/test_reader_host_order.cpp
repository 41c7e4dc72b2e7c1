// The reader on a big-endian host, and on paths that name no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp/byte_order.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadBytes;

struct HostOrderCase {
    const char* name;
    BmpRecipe layout;
};

// Offset and width of every 16- and 32-bit field the reader takes from a
// file of this header kind, the bit-field masks included.
std::vector<std::pair<size_t, size_t>> HeaderFields(const BmpRecipe& s) {
    std::vector<std::pair<size_t, size_t>> fields = {{2, 4}, {6, 2}, {8, 2}, {10, 4}, {14, 4}};
    if (s.infoSize == 12) {
        for (size_t at : {18u, 20u, 22u, 24u}) fields.push_back({at, 2});
        return fields;
    }
    const std::pair<size_t, size_t> info[] = {{18, 4}, {22, 4}, {26, 2}, {28, 2}, {30, 4},
                                              {34, 4}, {38, 4}, {42, 4}, {46, 4}, {50, 4}};
    fields.insert(fields.end(), std::begin(info), std::end(info));
    if (s.withMasks)
        for (size_t at : {54u, 58u, 62u}) fields.push_back({at, 4});
    return fields;
}

std::vector<HostOrderCase> HostOrderCases() {
    std::vector<HostOrderCase> cases;
    {
        // Masks behind a 40-byte header; pixels stay little-endian.
        const BmpRecipe s = testing_bmp::Masked565(
            3, {{0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}, {0xFF, 0xFF, 0x34, 0x12, 0, 0}});
        cases.push_back({"16 bits, 5-6-5 masks", s});
    }
    {
        BmpRecipe s;  // masks inside a 124-byte header
        s.width = 2;
        s.height = 1;
        s.bits = 32;
        s.compression = 3;
        s.infoSize = 124;
        s.withMasks = true;
        s.masks[0] = 0x000000FF;
        s.masks[1] = 0x0000FF00;
        s.masks[2] = 0x00FF0000;
        s.data = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
        cases.push_back({"32 bits, masks in a long header", s});
    }
    {
        BmpRecipe s;  // top row first, three colours, a gap before the rows
        s.width = 3;
        s.height = -2;
        s.bits = 8;
        s.palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        s.offBits = 54 + 3 * 4 + 6;
        s.xPelsPerMeter = 3780;
        s.data = {0, 1, 2, 0, 2, 1, 0, 0};
        cases.push_back({"8 bits, top row first", s});
    }
    {
        BmpRecipe s;  // 12-byte header, 16-bit fields
        s.infoSize = 12;
        s.width = 5;
        s.height = 1;
        s.bits = 4;
        for (uint8_t i = 0; i < 16; ++i) s.palette.push_back({i, static_cast<uint8_t>(i * 3), 9});
        s.data = {0x12, 0x34, 0xF0, 0};
        cases.push_back({"4 bits, 12-byte header", s});
    }
    return cases;
}

void ExpectSameRecord(const BitmapData& a, const BitmapData& b, const char* name) {
    EXPECT_EQ(a.width, b.width) << name;
    EXPECT_EQ(a.height, b.height) << name;
    EXPECT_EQ(a.stride, b.stride) << name;
    EXPECT_EQ(a.format, b.format) << name;
    EXPECT_EQ(a.resolution, b.resolution) << name;
    EXPECT_EQ(a.colorCount, b.colorCount) << name;
    ASSERT_EQ(a.palette.count, b.palette.count) << name;
    for (uint32_t i = 0; i < a.palette.count; ++i) {
        EXPECT_EQ(a.palette.At(i).red, b.palette.At(i).red) << name << " entry " << i;
        EXPECT_EQ(a.palette.At(i).green, b.palette.At(i).green) << name << " entry " << i;
        EXPECT_EQ(a.palette.At(i).blue, b.palette.At(i).blue) << name << " entry " << i;
    }
    const size_t bytes = size_t{a.stride} * a.height;
    ASSERT_NE(a.pixels, nullptr) << name;
    ASSERT_NE(b.pixels, nullptr) << name;
    EXPECT_EQ(Bytes(a.pixels, a.pixels + bytes), Bytes(b.pixels, b.pixels + bytes)) << name;
}

// With the header fields and masks stored big-endian, a big-endian host reads
// the record a little-endian host reads from the usual file: colour tables
// and pixels, 16-bit ones included, are the same bytes on every host.
TEST(ReaderHostOrder, BigEndianHostReadsReversedHeaderFields) {
    for (const HostOrderCase& c : HostOrderCases()) {
        const Bytes little = Build(c.layout);
        Bytes big = little;
        for (const auto& field : HeaderFields(c.layout))
            std::reverse(big.begin() + static_cast<long>(field.first),
                         big.begin() + static_cast<long>(field.first + field.second));
        const auto expected = ReadBytes(little);
        ASSERT_EQ(expected.status, 0) << c.name << ": " << expected.console;
        hostIsBigEndian = true;
        const auto out = ReadBytes(big);
        hostIsBigEndian = false;
        ASSERT_EQ(out.status, 0) << c.name << ": " << out.console;
        ExpectSameRecord(*out.record, *expected.record, c.name);
    }
}

// A folder is no file to read: on every system it cannot be opened, though
// some give it a stream whose reads fail.
TEST(ReaderHostOrder, FolderCannotBeOpened) {
    const std::string folder = testing_bmp::ScratchDir() + "/" + testing_bmp::TestFileName();
    std::filesystem::create_directories(folder);
    const int64_t live = platformSeam.liveBlocks;
    auto out = testing_bmp::ReadPath(folder);
    EXPECT_EQ(out.status, -3);
    EXPECT_EQ(out.console, "Error: can't open '" + folder + "'\n");
    EXPECT_EQ(out.record->format, FormatNone);
    EXPECT_EQ(platformSeam.liveBlocks, live + 1);
}

}  // namespace
