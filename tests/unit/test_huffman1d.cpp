// OS/2 1-bit Huffman files. The codes come from an encoder nobody here wrote
// (libtiff's tiffcp, which writes the same one-dimensional fax code into a
// TIFF strip); each such file must read as the plain 1-bit file of the same
// picture. The strips tiffcp gave are kept under references/huffman1d (see
// its README), so that the verdict does not hang on the libtiff installed;
// tiffcp run today only adds a line to the peer report. Hand-written
// streams pin down which table entry each run colour takes, and hostile
// streams fail without a store outside the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp/huffman1d.h"
#include "image/pixel_access.h"
#include "peer_report.h"
#include "peer_run.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::PutLe16;
using testing_bmp::PutLe32;
using testing_bmp::ReadBytes;

const RgbTriple kWhite{255, 255, 255};
const RgbTriple kBlack{0, 0, 0};

// An uncompressed 1-bit TIFF of packed rows (top first, 0 = white), one strip.
Bytes PlainTiff(uint32_t width, const std::vector<Bytes>& rows) {
    Bytes data;
    for (const Bytes& r : rows) data.insert(data.end(), r.begin(), r.end());
    const uint16_t shortType = 3, longType = 4;
    const struct { uint16_t tag, type; uint32_t value; } entries[] = {
        {256, longType, width}, {257, longType, static_cast<uint32_t>(rows.size())},
        {258, shortType, 1},    {259, shortType, 1},  // no compression
        {262, shortType, 0},    // 0 is white
        {273, longType, 0},     // strip offset, set below
        {277, shortType, 1},    {278, longType, static_cast<uint32_t>(rows.size())},
        {279, longType, static_cast<uint32_t>(data.size())},
    };
    const uint32_t count = sizeof entries / sizeof entries[0];
    const uint32_t dataAt = 8 + 2 + 12 * count + 4;
    Bytes out = {'I', 'I', 42, 0};
    PutLe32(out, 8);
    PutLe16(out, static_cast<uint16_t>(count));
    for (const auto& e : entries) {
        PutLe16(out, e.tag);
        PutLe16(out, e.type);
        PutLe32(out, 1);
        const uint32_t value = e.tag == 273 ? dataAt : e.value;
        if (e.type == shortType) {
            PutLe16(out, static_cast<uint16_t>(value));
            PutLe16(out, 0);
        } else {
            PutLe32(out, value);
        }
    }
    PutLe32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

uint32_t Le(const Bytes& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b.at(at + static_cast<size_t>(k));
    return v;
}

// The one strip of a little-endian TIFF; empty (with the reason in *why)
// when it is not a one-strip, most-significant-bit-first, one-dimensional
// G3 file.
Bytes G3Strip(const Bytes& tiff, std::string* why) {
    if (tiff.size() < 8 || tiff[0] != 'I' || tiff[1] != 'I') {
        *why = "not a little-endian TIFF";
        return {};
    }
    const uint32_t ifd = Le(tiff, 4, 4);
    if (static_cast<uint64_t>(ifd) + 2 > tiff.size() ||
        ifd + 2 + 12 * static_cast<uint64_t>(Le(tiff, ifd, 2)) > tiff.size()) {
        *why = "directory past the end of the file";
        return {};
    }
    const uint32_t count = Le(tiff, ifd, 2);
    uint32_t offset = 0, bytes = 0, strips = 0, fillOrder = 1, options = 0, compression = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = ifd + 2 + 12 * i;
        const uint32_t tag = Le(tiff, at, 2);
        const uint32_t value = Le(tiff, at + 2, 2) == 3 ? Le(tiff, at + 8, 2) : Le(tiff, at + 8, 4);
        if (tag == 259) compression = value;
        if (tag == 266) fillOrder = value;
        if (tag == 292) options = value;
        if (tag == 273) {
            offset = value;
            strips = Le(tiff, at + 4, 4);
        }
        if (tag == 279) bytes = value;
    }
    if (compression != 3 || strips != 1 || fillOrder != 1 || (options & 1u) != 0) {
        *why = "compression " + std::to_string(compression) + ", strips " + std::to_string(strips) +
               ", fill order " + std::to_string(fillOrder) + ", options " + std::to_string(options);
        return {};
    }
    if (static_cast<uint64_t>(offset) + bytes > tiff.size()) {
        *why = "strip past the end of the file";
        return {};
    }
    return Bytes(tiff.begin() + offset, tiff.begin() + offset + bytes);
}

// Packed rows (0 = white) of runs, white first; the last run is cut at the width.
Bytes RowOfRuns(uint32_t width, const std::vector<uint32_t>& runs) {
    Bytes row((width + 7) / 8, 0);
    uint32_t x = 0;
    bool black = false;
    for (uint32_t run : runs) {
        for (uint32_t k = 0; k < run && x < width; ++k, ++x)
            if (black) row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80u >> (x % 8));
        black = !black;
    }
    return row;
}

// Pictures whose rows, between them, use every code of both colours: each
// terminating length, each make-up length, runs needing two make-up codes,
// rows ending on either colour, all-white and all-black rows.
std::vector<Bytes> CodeCoverage(uint32_t width) {
    std::vector<Bytes> rows;
    std::vector<uint32_t> shortRuns, shifted = {0};
    for (uint32_t n = 0; n < 64; ++n) shortRuns.push_back(n);
    for (uint32_t n = 63; n > 0; --n) shifted.push_back(n);
    rows.push_back(RowOfRuns(width, shortRuns));
    rows.push_back(RowOfRuns(width, shifted));
    for (uint32_t m = 64; m <= 2560 && m < width; m += 64) {
        rows.push_back(RowOfRuns(width, {m + m / 64 % 64, width}));
        rows.push_back(RowOfRuns(width, {5, m + 63 - m / 64 % 64, width}));
    }
    rows.push_back(RowOfRuns(width, {width}));
    rows.push_back(RowOfRuns(width, {0, width}));
    return rows;
}

std::vector<Bytes> Scattered(uint32_t width, uint32_t height) {
    std::vector<Bytes> rows;
    uint32_t seed = 99;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint32_t> runs;
        for (uint32_t x = 0; x < width;) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t run = (seed >> 16) % 9;
            runs.push_back(run);
            x += run;
        }
        rows.push_back(RowOfRuns(width, runs));
    }
    return rows;
}

BmpRecipe HuffmanRecipe(uint32_t width, int32_t height, std::vector<RgbTriple> palette, Bytes data) {
    BmpRecipe s;
    s.infoSize = 64;
    s.width = width;
    s.height = height;
    s.bits = 1;
    s.compression = 3;
    s.palette = std::move(palette);
    s.data = std::move(data);
    return s;
}

// tiffcp's strip of the plain rows (top first as given) with `options`;
// empty, with the reason in *why, when it gives none (*missing: it is not
// installed).
Bytes StripOfTiffcp(uint32_t width, const std::vector<Bytes>& rows, const char* options, bool* missing,
                    std::string* why) {
    const std::string in = testing_bmp::WriteFile("huffman-plain.tif", PlainTiff(width, rows));
    const std::string out = testing_bmp::ScratchDir() + "/huffman-g3.tif";
    std::remove(out.c_str());
    const testing_bmp::PeerRun run = testing_bmp::RunPeer(
        {"tiffcp", "-c", options, "-r", std::to_string(rows.size()), in, out});
    *missing = run.status == -1;
    if (run.status != 0) {
        *why = *missing ? "not installed" : "exit " + std::to_string(run.status) + ": " + run.complaint;
        return {};
    }
    return G3Strip(testing_bmp::ReadFile(out), why);
}

TEST(Huffman1D, CodesOfAnotherEncoderReadAsThePlainFile) {
    const struct { const char* id; uint32_t width; std::vector<Bytes> rows; } pictures[] = {
        {"every_code", 2700, CodeCoverage(2700)},
        {"scattered_dots", 61, Scattered(61, 40)},
        {"one_pixel_wide", 1, Scattered(1, 7)},
        {"a_byte_wide", 8, Scattered(8, 5)},
    };
    const bool writing = testing_bmp::WritingReferences();
    for (const auto& p : pictures) {
        const uint32_t height = static_cast<uint32_t>(p.rows.size());
        BmpRecipe plain;
        plain.width = p.width;
        plain.height = static_cast<int32_t>(height);
        plain.bits = 1;
        plain.palette = {kWhite, kBlack};
        plain.data = BottomUp(p.rows);
        auto expected = ReadBytes(Build(plain));
        ASSERT_EQ(expected.status, 0) << p.id;
        // A bottom-up file stores its bottom row first: the TIFF gets the
        // rows in that order, a top-down file in the picture's.
        const std::vector<Bytes> bottomFirst(p.rows.rbegin(), p.rows.rend());
        const struct { const char* options; const char* id; } codings[] = {
            {"g3:1d", "1d"}, {"g3:1d:fill", "1d_fill"}};
        for (const auto& coding : codings) {
            const char* options = coding.options;
            for (bool topDown : {false, true}) {
                const std::string what =
                    std::string(p.id) + "_" + coding.id + (topDown ? "_top_down" : "_bottom_up");
                const std::string reference = "huffman1d/" + what + ".g3";
                const int32_t h = topDown ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
                const auto readsAsPlain = [&](const Bytes& strip, std::string* why) {
                    auto read = ReadBytes(Build(HuffmanRecipe(p.width, h, {kWhite, kBlack}, strip)));
                    if (read.status != 0) {
                        *why = read.console;
                        return false;
                    }
                    if (read.record->format != FormatBW || !IsSameImage(*read.record, *expected.record)) {
                        *why = "other pixels than the plain file";
                        return false;
                    }
                    return true;
                };

                Bytes kept;
                if (writing || testing_bmp::PeerReportWanted()) {
                    bool missing = false;
                    std::string why;
                    const Bytes strip =
                        StripOfTiffcp(p.width, topDown ? p.rows : bottomFirst, options, &missing, &why);
                    if (writing) {
                        ASSERT_FALSE(strip.empty()) << what << ": " << why;
                        ASSERT_TRUE(readsAsPlain(strip, &why)) << what << ": " << why;
                        testing_bmp::WriteReference(reference, strip);
                    }
                    kept = testing_bmp::ReadReference(reference);
                    const std::string difference = testing_bmp::FirstByteDifference(kept, strip);
                    if (strip.empty()) {
                        testing_bmp::ReportPeer(missing ? testing_bmp::kMissing : testing_bmp::kRefused,
                                                "libtiff", what, why);
                    } else if (!difference.empty()) {
                        // Other codes may still be right codes: say which.
                        const bool right = readsAsPlain(strip, &why);
                        testing_bmp::ReportPeer(testing_bmp::kDiffer, "libtiff", what,
                                                difference + (right ? "; reads as the plain file"
                                                                    : "; does not read right: " + why));
                    } else {
                        testing_bmp::ReportPeer(testing_bmp::kAgree, "libtiff", what);
                    }
                } else {
                    kept = testing_bmp::ReadReference(reference);
                }
                std::string why;
                ASSERT_FALSE(kept.empty()) << what;
                EXPECT_TRUE(readsAsPlain(kept, &why)) << what << ": " << why;
            }
        }
    }
}

// '0' and '1' (spaces ignored) packed most significant bit first, zero-padded.
Bytes Bits(const std::string& text) {
    Bytes out;
    int used = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (used % 8 == 0) out.push_back(0);
        if (c == '1') out.back() = static_cast<uint8_t>(out.back() | 0x80u >> (used % 8));
        ++used;
    }
    return out;
}

// Codes of the fax standard, written out here as it prints them.
const std::string kEol = "000000000001 ";
const std::string kWhite3 = "1000 ", kWhite8 = "10011 ", kWhite64 = "11011 ", kWhite0 = "00110101 ";
const std::string kBlack2 = "11 ", kBlack5 = "0011 ", kBlack8 = "000101 ";
// Width 8, two rows: stored first (the bottom row) 3 white, 5 black; then 8 white.
const std::string kTwoRows = kEol + kWhite3 + kBlack5 + kEol + kWhite8;

// White runs take the colour table's first entry and black runs its second,
// whatever colours the table holds: the same rule as the bits of a plain
// 1-bit file, where a white run is 0 bits.
TEST(Huffman1D, WhiteRunsTakeTheFirstTableEntry) {
    const RgbTriple red{255, 0, 0}, blue{0, 0, 255};
    const struct { const char* name; std::vector<RgbTriple> table; PixelFormat format; Bytes top, bottom; }
        cases[] = {
            {"red, blue", {red, blue}, FormatIndexed, Bytes(8, 0), {0, 0, 0, 1, 1, 1, 1, 1}},
            // Black and white images keep a set bit white.
            {"white, black", {kWhite, kBlack}, FormatBW, {0xFF}, {0xE0}},
            {"black, white", {kBlack, kWhite}, FormatBW, {0x00}, {0x1F}},
        };
    for (const auto& c : cases) {
        auto out = ReadBytes(Build(HuffmanRecipe(8, 2, c.table, Bits(kTwoRows))));
        ASSERT_EQ(out.status, 0) << c.name << ": " << out.console;
        EXPECT_EQ(out.record->format, c.format) << c.name;
        EXPECT_EQ(out.Row(0), c.top) << c.name;
        EXPECT_EQ(out.Row(1), c.bottom) << c.name;
    }
}

TEST(Huffman1D, EndsOfLineAndDamagedStreams) {
    const struct { const char* name; std::string bits; bool ok; } cases[] = {
        {"an end of line before each row", kTwoRows, true},
        {"none before the first row", kWhite3 + kBlack5 + kEol + kWhite8, true},
        {"fill zeros before the ends of line", "0000" + kEol + kWhite3 + kBlack5 + "0000000" + kEol + kWhite8, true},
        {"six ends of line after the last row", kTwoRows + kEol + kEol + kEol + kEol + kEol + kEol, true},
        {"a white run of 0 first", kEol + kWhite0 + kBlack8 + kEol + kWhite8, true},
        {"no end of line between the rows", kWhite3 + kBlack5 + kWhite8, false},
        {"an end of line inside a row", kEol + kWhite3 + kBlack2 + kEol + kWhite8, false},
        {"a run past the row", kEol + kWhite3 + kBlack8 + kEol + kWhite8, false},
        {"a make-up run past the row", kEol + kWhite64 + kEol + kWhite8, false},
        {"no such code", kEol + kWhite3 + "000000001 0000", false},
        {"a code cut off by the end of the data", kEol + kWhite3 + "0000", false},
        {"the data ends before the last row", kEol + kWhite3 + kBlack5, false},
        {"nothing at all", "", false},
    };
    for (const auto& c : cases) {
        const Bytes data = Bits(c.bits);
        // Guard bytes on both sides: a store outside the block shows there.
        Bytes guarded(2 + 32, 0xEE);
        guarded[16] = guarded[17] = 0;
        const bool ok = DecodeHuffman1D(data.data(), data.size(), 8, 2, 1, guarded.data() + 16, false);
        EXPECT_EQ(ok, c.ok) << c.name;
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_EQ(guarded[k], 0xEE) << c.name;
            EXPECT_EQ(guarded[guarded.size() - 1 - k], 0xEE) << c.name;
        }
        if (c.ok) {
            const uint8_t bottom = std::string(c.name) == "a white run of 0 first" ? 0xFF : 0x1F;
            EXPECT_EQ(guarded[17], bottom) << c.name;  // the first row stored
            EXPECT_EQ(guarded[16], 0x00) << c.name;
        }
    }
    // Through the reader, a damaged stream fails as damaged rows do, and
    // compression 3 at another depth stays refused.
    auto damaged = ReadBytes(Build(HuffmanRecipe(8, 2, {kWhite, kBlack}, Bits(kWhite3 + kBlack5 + kWhite8))));
    EXPECT_EQ(damaged.status, -1);
    EXPECT_EQ(damaged.console, "BMP READ DATA FAIL.\n");
    BmpRecipe fourBit = HuffmanRecipe(8, 2, testing_bmp::GrayTable(16), Bits(kTwoRows));
    fourBit.bits = 4;
    auto refused = ReadBytes(Build(fourBit));
    EXPECT_EQ(refused.status, -1);
    EXPECT_EQ(refused.console, "Unsupported compresion of BMP file.\n");
}

}  // namespace
