// The layout step from header bytes alone: where the table, the masks and
// the data lie, the row geometry, the decoder and how its rows land, or the
// failure the header decides and the stage where it strikes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp/layout.h"
#include "bmp_builder.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::Build;
using testing_bmp::Bytes;

constexpr uint64_t kUnknown = kUnknownFileSize;

BmpRecipe Recipe(uint32_t width, int32_t height, uint16_t bits, uint32_t compression = 0) {
    BmpRecipe s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.compression = compression;
    return s;
}

BmpRecipe WithTable(BmpRecipe s, size_t entries) {
    s.palette.assign(entries, RgbTriple{1, 2, 3});
    return s;
}

BmpRecipe WithMasks(BmpRecipe s, uint32_t infoSize = 40) {
    s.withMasks = true;
    s.masks[0] = 0xF800;
    s.masks[1] = 0x07E0;
    s.masks[2] = 0x001F;
    s.infoSize = infoSize;
    return s;
}

BmpRecipe Core(BmpRecipe s, int64_t offBits) {
    s.infoSize = 12;
    s.offBits = offBits;
    return s;
}

// What a plan must say. `rows` spells how the rows land (every decoder puts
// them in their final order itself): "expanded N" for N-bit rows that become
// bytes, with " while" when that happens as they are decoded; "" for none.
struct LayoutCase {
    const char* name;
    Bytes header;
    uint64_t fileSize;
    ReadFailure failure;
    FailStage stage;
    BmpDecoder decoder;
    uint64_t table;
    uint32_t entries;
    int64_t masks;  // offset of the masks in the file; -1: none
    uint64_t data;
    uint32_t stride;
    std::string rows;
};

std::string RowsOf(const BmpPlan& p) {
    std::string rows;
    if (p.packedBits != 0) rows += "expanded " + std::to_string(p.packedBits);
    if (p.expandWhileDecoding) rows += " while";
    return rows;
}

Bytes Raw(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

Bytes Cut(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

TEST(PlanBmpLayout, FromHeaderBytesAlone) {
    const ReadFailure none = ReadFailure::None;
    const FailStage before = FailStage::BeforeTable, after = FailStage::AfterTable,
                    masks = FailStage::AfterMasks;
    const BmpDecoder no = BmpDecoder::None;
    const std::vector<LayoutCase> cases = {
        {"24-bit bottom up", Build(Recipe(5, 3, 24)), kUnknown, none, before, BmpDecoder::Rgb24,
         54, 0, -1, 54, 15, ""},
        {"24-bit top down", Build(Recipe(5, -3, 24)), kUnknown, none, before, BmpDecoder::Rgb24, 54,
         0, -1, 54, 15, ""},
        {"8-bit with its table", Build(WithTable(Recipe(3, 2, 8), 4)), kUnknown, none, before,
         BmpDecoder::Rows, 54, 4, -1, 70, 3, ""},
        {"4-bit, no colour count: the depth's 16", Build(WithTable(Recipe(3, 2, 4), 0)), kUnknown,
         none, before, BmpDecoder::Rows, 54, 16, -1, 54, 2, "expanded 4 while"},
        {"1-bit, data offset given", [] {
             BmpRecipe s = WithTable(Recipe(10, 2, 1), 2);
             s.offBits = 100;
             return Build(s);
         }(), kUnknown, none, before, BmpDecoder::Rows, 54, 2, -1, 100, 2,
         "expanded 1 while"},
        {"table beyond 256 entries keeps 256", [] {
             BmpRecipe s = Recipe(3, 2, 8);
             s.clrUsed = 300;
             return Build(s);
         }(), kUnknown, none, before, BmpDecoder::Rows, 54, 256, -1, 54, 3, ""},
        {"RLE8 top down lands in place", Build(WithTable(Recipe(4, -2, 8, 1), 2)), kUnknown, none,
         before, BmpDecoder::Rle8, 54, 2, -1, 62, 4, ""},
        {"RLE8 on a 1-bit file expands after", Build(WithTable(Recipe(9, 2, 1, 1), 2)), kUnknown,
         none, before, BmpDecoder::Rle8, 54, 2, -1, 62, 2, "expanded 1"},
        {"RLE4 expands while decoding", Build(WithTable(Recipe(5, 2, 4, 2), 3)), kUnknown, none,
         before, BmpDecoder::Rle4, 54, 3, -1, 66, 3, "expanded 4 while"},
        {"16-bit masks behind a 40-byte header", Build(WithMasks(Recipe(3, 2, 16, 3))), kUnknown,
         none, before, BmpDecoder::Bitfields, 66, 0, 54, 66, 9, ""},
        {"32-bit alpha masks: table 16 bytes on", Build(WithMasks(Recipe(3, 2, 32, 6))), kUnknown,
         none, before, BmpDecoder::Bitfields, 70, 0, 54, 66, 9, ""},
        {"masks inside a 124-byte header", Build(WithMasks(Recipe(3, 2, 32, 3), 124)), kUnknown,
         none, before, BmpDecoder::Bitfields, 138, 0, 54, 138, 9, ""},
        {"16-bit without masks", Build(Recipe(3, 2, 16)), kUnknown, none, before,
         BmpDecoder::Bitfields, 54, 0, -1, 54, 9, ""},
        {"OS/2 core: 3-byte entries, table cut at the data", Build(Core(Recipe(2, 2, 8), 26 + 9)),
         kUnknown, none, before, BmpDecoder::Rows, 26, 3, -1, 35, 2, ""},
        {"OS/2 version 2, 16 bytes", [] {
             BmpRecipe s = WithTable(Recipe(3, 2, 8), 2);
             s.infoSize = 16;
             return Build(s);
         }(), kUnknown, none, before, BmpDecoder::Rows, 30, 256, -1, 38, 3, ""},

        {"no signature", Raw({'B', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0}),
         kUnknown, ReadFailure::Header, before, no, 0, 0, -1, 0, 0, ""},
        {"cut inside the info header", Cut(Build(Recipe(1, 1, 24)), 53),
         kUnknown, ReadFailure::Header, before, no, 0, 0, -1, 0, 0, ""},
        {"OS/2 core cut inside its 12 bytes", Cut(Build(Core(Recipe(2, 2, 8), -1)), 25),
         kUnknown, ReadFailure::Header, before, no, 0, 0, -1, 0, 0, ""},
        {"depth 3", Build(Recipe(1, 1, 3)), kUnknown, ReadFailure::Format, before, no, 0, 0, -1, 0, 0,
         ""},
        {"OS/2 core table cut to nothing", Build(Core(Recipe(2, 2, 8), 26)), kUnknown,
         ReadFailure::Palette, before, no, 0, 0, -1, 0, 0, ""},
        {"JPEG inside a 24-bit file", Build(Recipe(2, 2, 24, 4)), kUnknown,
         ReadFailure::Compression, after, no, 54, 0, -1, 54, 0, ""},
        {"OS/2 Huffman code on 8 bits", [] {
             BmpRecipe s = WithTable(Recipe(8, 1, 8, 3), 2);
             s.infoSize = 64;
             return Build(s);
         }(), kUnknown, ReadFailure::Compression, after, no, 78, 2, -1, 86, 0, ""},
        {"OS/2 Huffman code on 1 bit: held whole, however short", [] {
             BmpRecipe s = WithTable(Recipe(8, 100, 1, 3), 2);
             s.infoSize = 64;
             return Build(s);
         }(), 86, none, before, BmpDecoder::Huffman1D, 78, 2, -1, 86, 1, "expanded 1"},
        {"OS/2 RLE24", [] {
             BmpRecipe s = Recipe(4, -3, 24, 4);
             s.infoSize = 64;
             return Build(s);
         }(), kUnknown, none, before, BmpDecoder::Rle24, 78, 0, -1, 78, 12, ""},
        {"RLE24 in a Windows header is JPEG", Build(Recipe(4, 3, 24, 4)), kUnknown,
         ReadFailure::Compression, after, no, 54, 0, -1, 54, 0, ""},
        {"64-bit", Build(Recipe(3, 2, 64)), kUnknown, none, before, BmpDecoder::Rgba64, 54, 0, -1,
         54, 9, ""},
        {"64-bit with masks", Build(WithMasks(Recipe(3, 2, 64, 3))), kUnknown,
         ReadFailure::Compression, after, no, 66, 0, 54, 66, 0, ""},
        {"rows beyond 32 bits", Build(Recipe(70000, 70000, 24)), kUnknown, ReadFailure::NoMemory,
         after, no, 54, 0, -1, 54, 210000, ""},
        {"file too short for its rows", Build(Recipe(100, 100, 24)), 54 + 1000, ReadFailure::Data,
         after, no, 54, 0, -1, 54, 300, ""},
        {"the same from a stream of unknown length", Build(Recipe(100, 100, 24)), kUnknown, none,
         before, BmpDecoder::Rgb24, 54, 0, -1, 54, 300, ""},
        {"last row's padding may be missing", Build(Recipe(1, 2, 24)), 54 + 4 + 3, none, before,
         BmpDecoder::Rgb24, 54, 0, -1, 54, 3, ""},
        {"32-bit data beyond 32 bits, masks not in the file",
         Build(WithMasks(Recipe(32768, 32768, 32, 3))), kUnknown, ReadFailure::NoMemory, masks, no,
         66, 0, 54, 66, 98304, ""},
        {"the same with the masks there fails before the block",
         Build(WithMasks(Recipe(32768, 32768, 32, 3))), 66, ReadFailure::NoMemory, after, no, 66, 0,
         54, 66, 98304, ""},
        {"bit fields on an 8-bit file: masks behind the table",
         Build(WithTable(Recipe(2, 1, 8, 3), 2)), kUnknown, ReadFailure::Compression, masks, no, 54,
         2, 62, 62, 2, ""},
    };
    for (const LayoutCase& c : cases) {
        BmpPlan plan;
        const ReadFailure failure =
            PlanBmpLayout(c.header.data(), c.header.size(), c.fileSize, &plan);
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(plan.failure, c.failure) << c.name;
        if (c.failure != ReadFailure::None) {
            EXPECT_EQ(plan.failsAt, c.stage) << c.name;
        }
        EXPECT_EQ(plan.decoder, c.decoder) << c.name;
        EXPECT_EQ(plan.tableOffset, c.table) << c.name;
        EXPECT_EQ(plan.tableEntries, c.entries) << c.name;
        EXPECT_EQ(plan.masksInFile, c.masks >= 0) << c.name;
        if (c.masks >= 0) {
            EXPECT_EQ(plan.maskOffset, static_cast<uint64_t>(c.masks)) << c.name;
        }
        EXPECT_EQ(plan.dataOffset, c.data) << c.name;
        EXPECT_EQ(plan.stride, c.stride) << c.name;
        EXPECT_EQ(RowsOf(plan), c.rows) << c.name;
    }
}

TEST(PlanBmpLayout, ResolutionAndDefaultMasks) {
    BmpRecipe s = Recipe(1, 1, 16);
    s.xPelsPerMeter = 0;
    BmpPlan plan;
    const Bytes zero = Build(s);
    PlanBmpLayout(zero.data(), zero.size(), kUnknown, &plan);
    EXPECT_EQ(plan.header.resolution, 200);
    EXPECT_EQ(plan.masks[0], 0x7C00u);
    EXPECT_EQ(plan.masks[2], 0x001Fu);
    s.xPelsPerMeter = 2835;
    s.bits = 32;
    const Bytes dpi72 = Build(s);
    PlanBmpLayout(dpi72.data(), dpi72.size(), kUnknown, &plan);
    EXPECT_EQ(plan.header.resolution, 72);
    EXPECT_EQ(plan.masks[0], 0x00FF0000u);
    EXPECT_EQ(plan.format, FormatRGB);
}

}  // namespace
