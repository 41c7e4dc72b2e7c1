// Read, write, read again: the same record. And what we wrote is the file
// kept under references/round_trip, in which a decoder that is not ours
// (Pillow) saw the record's pixels when it was kept: a change in the
// writer's bytes fails here until the files are remade, which asks Pillow
// again. Pillow as installed today only adds a line to the peer report.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "peer_report.h"
#include "peer_run.h"
#include "reader_fixture.h"
#include "writer_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::MakeRecord;
using testing_bmp::ReadOutcome;
using testing_bmp::ReadPath;
using testing_bmp::RecordPtr;
using testing_bmp::WritePath;

const RgbTriple kBlack{0, 0, 0};
const RgbTriple kWhite{255, 255, 255};
const RgbTriple kRed{255, 0, 0};
const RgbTriple kTeal{0, 128, 128};
const RgbTriple kOlive{128, 128, 0};

// The record's pixels as red, green, blue, top row first.
Bytes AsRgb(const BitmapData& r) {
    Bytes out;
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t* row = r.pixels + static_cast<size_t>(y) * r.stride;
        for (uint32_t x = 0; x < r.width; ++x) {
            switch (r.format) {
                case FormatRGB:
                    out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
                    break;
                case FormatGray:
                    out.insert(out.end(), {row[x], row[x], row[x]});
                    break;
                case FormatBW: {
                    const uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                    out.insert(out.end(), {v, v, v});
                    break;
                }
                default: {
                    const RgbTriple& c = r.palette.At(row[x]);
                    out.insert(out.end(), {c.red, c.green, c.blue});
                    break;
                }
            }
        }
    }
    return out;
}

void ExpectSameRecord(const BitmapData& a, const BitmapData& b, const std::string& what) {
    EXPECT_EQ(a.width, b.width) << what;
    EXPECT_EQ(a.height, b.height) << what;
    EXPECT_EQ(a.stride, b.stride) << what;
    EXPECT_EQ(a.format, b.format) << what;
    EXPECT_EQ(a.resolution, b.resolution) << what;
    EXPECT_EQ(a.colorCount, b.colorCount) << what;
    ASSERT_EQ(a.palette.count, b.palette.count) << what;
    EXPECT_EQ(std::memcmp(a.palette.entries, b.palette.entries, sizeof(RgbTriple) * a.palette.count), 0)
        << what << ": palette";
    const size_t bytes = static_cast<size_t>(a.stride) * a.height;
    EXPECT_EQ(Bytes(a.pixels, a.pixels + bytes), Bytes(b.pixels, b.pixels + bytes)) << what << ": pixels";
}

// A case's name as a file name: "8 bits, grey table" is 8_bits_grey_table.
std::string FileNameOf(const std::string& what) {
    std::string out;
    for (char c : what) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

void ExpectWrittenAsKept(const std::string& path, const BitmapData& record, const std::string& what) {
    const std::string reference = "round_trip/" + FileNameOf(what) + ".bmp";
    const Bytes written = testing_bmp::ReadFile(path);
    const bool writing = testing_bmp::WritingReferences();
    if (writing || testing_bmp::PeerReportWanted()) {
        uint32_t width = 0, height = 0;
        const testing_bmp::PeerRun pillow = testing_bmp::DecodeWithPillow(path, &width, &height);
        const char* verdict =
            testing_bmp::ReportPixels("Pillow", FileNameOf(what), pillow, AsRgb(record), pillow.output, record.width);
        if (writing) {
            // Only a file in which Pillow sees the record's pixels is kept.
            ASSERT_STREQ(verdict, testing_bmp::kAgree) << what << ": " << pillow.complaint;
            testing_bmp::WriteReference(reference, written);
            return;
        }
    }
    EXPECT_EQ(testing_bmp::FirstByteDifference(testing_bmp::ReadReference(reference), written), "")
        << what << ": the writer's bytes changed; if on purpose, remake the references "
        << "(tests/references/README.md), which has Pillow look at them again";
}

struct SourceCase {
    const char* name;
    BmpRecipe recipe;
};

BmpRecipe Recipe(uint32_t width, int32_t height, uint16_t bits, std::vector<RgbTriple> palette,
             Bytes data) {
    BmpRecipe s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.palette = std::move(palette);
    s.data = std::move(data);
    return s;
}

std::vector<SourceCase> Sources() {
    const std::vector<RgbTriple> four{kBlack, kRed, kTeal, kOlive};
    std::vector<RgbTriple> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(RgbTriple{static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i * 9),
                                    static_cast<uint8_t>(i * 5)});
    BmpRecipe shortTable = Recipe(5, 2, 8, {kRed, kTeal, kOlive}, BottomUp({{0, 1, 2, 1, 0}, {2, 2, 1, 0, 0}}));
    shortTable.xPelsPerMeter = 3779;
    return {
        {"8 bits, grey table", Recipe(3, 2, 8, testing_bmp::GrayTable(256), BottomUp({{0, 128, 255}, {1, 2, 3}}))},
        {"8 bits, three colours, padded rows", shortTable},
        {"8 bits stored top row first", Recipe(2, -3, 8, four, BottomUp({{3, 2}, {1, 0}, {0, 3}}))},
        {"4 bits, odd width", Recipe(3, 2, 4, sixteen, BottomUp({{0x01, 0xF0}, {0xAB, 0xC0}}))},
        {"2 bits", Recipe(5, 2, 2, four, BottomUp({{0x1B, 0xC0}, {0xE4, 0x00}}))},
        {"1 bit, red and white", Recipe(10, 2, 1, {kRed, kWhite}, BottomUp({{0x80, 0x40}, {0x55, 0xC0}}))},
        {"1 bit, black and white", Recipe(10, 3, 1, {kBlack, kWhite},
                                        BottomUp({{0x80, 0x40}, {0xFF, 0xC0}, {0x01, 0x00}}))},
        {"1 bit, white and black", Recipe(9, 2, 1, {kWhite, kBlack}, BottomUp({{0xF0, 0x80}, {0x0F, 0x00}}))},
    };
}

Bytes Le16s(std::initializer_list<uint16_t> values) {
    Bytes out;
    for (uint16_t v : values) testing_bmp::PutLe16(out, v);
    return out;
}

Bytes Le32s(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) testing_bmp::PutLe32(out, v);
    return out;
}

BmpRecipe WithMasks(BmpRecipe s, uint32_t red, uint32_t green, uint32_t blue) {
    s.compression = 3;
    s.withMasks = true;
    s.masks[0] = red;
    s.masks[1] = green;
    s.masks[2] = blue;
    return s;
}

BmpRecipe Compressed(BmpRecipe s, uint32_t compression) {
    s.compression = compression;
    return s;
}

// The files that become RGB records, and the compressed palette files.
std::vector<SourceCase> DecodedSources() {
    const std::vector<RgbTriple> four{kBlack, kRed, kTeal, kOlive};
    return {
        {"24 bits, padded rows",
         Recipe(3, 2, 24, {}, BottomUp({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {90, 80, 70, 60, 50, 40, 30, 20, 10}}))},
        {"24 bits stored top row first", Recipe(1, -2, 24, {}, BottomUp({{1, 2, 3}, {4, 5, 6}}))},
        {"16 bits, 5-5-5", Recipe(3, 2, 16, {}, BottomUp({Le16s({0x7FFF, 0x001F, 0x7C00}),
                                                          Le16s({0x03E0, 0x1234, 0x0000})}))},
        {"16 bits, 5-6-5 masks", WithMasks(Recipe(2, 1, 16, {}, BottomUp({Le16s({0xF800, 0x07E5})})),
                                          0xF800, 0x07E0, 0x001F)},
        {"32 bits", Recipe(2, 2, 32, {}, BottomUp({Le32s({0x00112233, 0xFF445566}),
                                                 Le32s({0x00FFFFFF, 0x00000000})}))},
        {"32 bits, masks", WithMasks(Recipe(2, 1, 32, {}, BottomUp({Le32s({0x11223300, 0xAABBCC00})})),
                                     0xFF000000, 0x00FF0000, 0x0000FF00)},
        // Bottom row: a run of 2 and one of 2; top row: 4 literal pixels.
        {"RLE8", Compressed(Recipe(4, 2, 8, four, {2, 1, 2, 3, 0, 0, 0, 4, 0, 1, 2, 3, 0, 1}), 1)},
        {"RLE4", Compressed(Recipe(4, 2, 4, four, {4, 0x12, 0, 0, 4, 0x30, 0, 1}), 2)},
    };
}

TEST(RoundTrip, EveryFormatTheReaderMakesReadsBackTheSame) {
    const std::string dir = testing_bmp::FreshFolder();
    std::vector<SourceCase> all = Sources();
    for (SourceCase& c : DecodedSources()) all.push_back(std::move(c));
    for (const SourceCase& c : all) {
        const std::string source = dir + "/source.bmp";
        const std::string copy = dir + "/copy.bmp";
        testing_bmp::PutFile(source, Build(c.recipe));
        const ReadOutcome first = ReadPath(source);
        ASSERT_EQ(first.status, 0) << c.name << first.console;
        const auto written = WritePath(first.record, copy);
        ASSERT_EQ(written.status, 0) << c.name << written.console;
        const ReadOutcome second = ReadPath(copy);
        ASSERT_EQ(second.status, 0) << c.name << second.console;
        ExpectSameRecord(*first.record, *second.record, c.name);
        ExpectWrittenAsKept(copy, *first.record, c.name);
    }
}

TEST(RoundTrip, RecordsTheReaderDoesNotMakeOpenInPillow) {
    // Grey records come only from outside the reader, and RGB ones are
    // built here so that they are checked whichever decoders are present.
    Bytes rgb;
    for (int i = 0; i < 5 * 3 * 3; ++i) rgb.push_back(static_cast<uint8_t>(i * 37));
    Bytes gray;
    for (int i = 0; i < 7 * 2; ++i) gray.push_back(static_cast<uint8_t>(i * 19));
    const struct {
        const char* name;
        RecordPtr record;
    } cases[] = {
        {"rgb 5x3", MakeRecord(FormatRGB, 5, 3, 15, rgb)},
        {"grey 7x2", MakeRecord(FormatGray, 7, 2, 7, gray)},
    };
    const std::string path = testing_bmp::FreshFolder() + "/out.bmp";
    for (const auto& c : cases) {
        ASSERT_EQ(WritePath(c.record.get(), path).status, 0) << c.name;
        ExpectWrittenAsKept(path, *c.record, c.name);
    }
}

}  // namespace
