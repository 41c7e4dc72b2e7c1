#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "bmp/decoders.h"
#include "bmp_builder.h"
#include "bridge/progress.h"

namespace {

using testing_bmp::Bytes;
using testing_bmp::ProgressRecorder;

// A file holding exactly `bytes`, open for reading at its start; named for
// the test, as the tests run side by side in one folder.
std::string StreamPath(const Bytes& bytes) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return testing_bmp::WriteFile(
        std::string(test->test_suite_name()) + "." + test->name() + ".stream", bytes);
}

struct Stream {
    FILE* file;
    ByteSource source;
    explicit Stream(const Bytes& bytes) : file(std::fopen(StreamPath(bytes).c_str(), "rb")) {
        OpenStreamSource(&source, file);
    }
    ~Stream() {
        CloseSource(&source);
        if (file != nullptr) std::fclose(file);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

// Resets the cancel seam and the module's last percentage around a test, so
// that progress sequences do not depend on the tests before.
struct ProgressScope {
    explicit ProgressScope(uint64_t cancelAt = 0) {
        lastSentPercent = 0;
        platformSeam.cancelPolls = 0;
        platformSeam.cancelAtPoll = cancelAt;
    }
    ~ProgressScope() { platformSeam.cancelAtPoll = 0; }
};

struct RleCase {
    const char* name;
    uint32_t rowLength;
    uint32_t rows;
    Bytes stream;
    bool result;
    Bytes block;  // top block row first
};

void RunRleCases(const std::vector<RleCase>& cases,
                 bool (*decode)(ByteSource*, uint32_t, uint32_t, uint8_t*, bool)) {
    for (const RleCase& c : cases) {
        Bytes block(size_t{c.rowLength} * c.rows, 0);
        Stream in(c.stream);
        EXPECT_EQ(decode(&in.source, c.rowLength, c.rows, block.data(), false), c.result) << c.name;
        EXPECT_EQ(block, c.block) << c.name;
    }
}

TEST(DecodeRle8Rows, CodesAndStreamEnds) {
    RunRleCases(
        {
            {"encoded, end of line, absolute with padding, end of bitmap", 4, 2,
             {0x03, 0x05, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01}, true,
             {0x01, 0x02, 0x03, 0x00, 0x05, 0x05, 0x05, 0x00}},
            {"encoded run past the row end is cut, the next row starts clean", 3, 2,
             {0x05, 0x07, 0x01, 0x08, 0x00, 0x00, 0x01, 0x09, 0x00, 0x01}, true,
             {0x09, 0x00, 0x00, 0x07, 0x07, 0x07}},
            {"absolute run past the row end is cut", 2, 1,
             {0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01}, true, {0x01, 0x02}},
            {"absolute run of even length has no padding", 4, 1,
             {0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01}, true, {0x01, 0x02, 0x03, 0x04}},
            {"delta moves right and up", 3, 3, {0x00, 0x02, 0x02, 0x01, 0x01, 0xAA, 0x00, 0x01},
             true, {0, 0, 0, 0, 0, 0xAA, 0, 0, 0}},
            {"rows beyond the count are dropped", 2, 1,
             {0x00, 0x00, 0x02, 0x05, 0x00, 0x02, 0x00, 0x05, 0x02, 0x06}, true, {0, 0}},
            {"bytes after end of bitmap are not used", 2, 1, {0x00, 0x01, 0x02, 0x07}, true,
             {0, 0}},
            {"stream ends between codes", 2, 1, {0x02, 0x05}, true, {0x05, 0x05}},
            {"empty stream", 2, 1, {}, true, {0, 0}},
            {"ends after the count of an encoded run", 2, 1, {0x01, 0x05, 0x02}, false, {0x05, 0}},
            {"ends after the escape byte", 2, 1, {0x00}, false, {0, 0}},
            {"ends inside a delta (dx)", 2, 1, {0x00, 0x02}, false, {0, 0}},
            {"ends inside a delta (dy)", 2, 1, {0x00, 0x02, 0x01}, false, {0, 0}},
            {"ends inside an absolute run", 4, 1, {0x00, 0x04, 0x01, 0x02}, false, {0, 0, 0, 0}},
            {"ends on the padding of an absolute run", 4, 1, {0x00, 0x03, 0x01, 0x02, 0x03},
             false, {0x01, 0x02, 0x03, 0}},
        },
        DecodeRle8Rows);
}

// Long enough a stream to be walked in place (the cases above are too short
// for that), with short runs in wide rows: bytes that no code stores, after
// a run and before an end of line, a delta or the end of bitmap, stay zero.
TEST(DecodeRle8Rows, ShortRunsInPlaceLeaveTheRestZero) {
    Bytes stream = {0x03, 0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00,  // row 0
                    0x02, 0x09, 0x00, 0x02, 0x04, 0x00, 0x01, 0x08, 0x00, 0x00,  // row 1
                    0x00, 0x02, 0x01, 0x00, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,  // row 2
                    0x00, 0x01};
    stream.resize(stream.size() + 600, 0xEE);  // not used: after the end of bitmap
    Bytes expected(size_t{64} * 3, 0);
    const uint8_t row0[] = {0x05, 0x05, 0x05, 0x01, 0x02, 0x03};
    const uint8_t row1[] = {0x09, 0x09, 0, 0, 0, 0, 0x08};
    const uint8_t row2[] = {0x0A, 0x0B, 0x0C, 0x0D};
    std::copy(std::begin(row0), std::end(row0), expected.begin() + 2 * 64);
    std::copy(std::begin(row1), std::end(row1), expected.begin() + 1 * 64);
    std::copy(std::begin(row2), std::end(row2), expected.begin() + 0 * 64 + 1);
    Bytes block(expected.size(), 0);
    Stream in(stream);
    EXPECT_TRUE(DecodeRle8Rows(&in.source, 64, 3, block.data(), false));
    EXPECT_EQ(block, expected);
}

TEST(DecodeRle4Rows, CodesAndStreamEnds) {
    RunRleCases(
        {
            {"odd encoded run leaves the low half for the next code", 2, 1,
             {0x03, 0x12, 0x01, 0x30}, true, {0x12, 0x13}},
            {"delta of 3 pixels lands in the low half of byte 1", 2, 1,
             {0x00, 0x02, 0x03, 0x00, 0x01, 0xF0}, true, {0x00, 0x0F}},
            {"absolute run of 3 pixels: 2 bytes, no padding", 2, 1,
             {0x00, 0x03, 0x12, 0x30, 0x00, 0x01}, true, {0x12, 0x30}},
            {"absolute run of 5 pixels: 3 bytes and one padding byte", 3, 1,
             {0x00, 0x05, 0x12, 0x34, 0x5F, 0xEE, 0x00, 0x01}, true, {0x12, 0x34, 0x50}},
            {"end of line returns to the high half", 1, 2, {0x01, 0x10, 0x00, 0x00, 0x01, 0x20},
             true, {0x20, 0x10}},
            {"run past the row end goes on into the row below, then stops at the block end", 1,
             2, {0x00, 0x00, 0x06, 0x12}, true, {0x12, 0x12}},
            {"rows beyond the count are dropped", 1, 1, {0x00, 0x00, 0x02, 0x12}, true, {0x00}},
            {"stream ends on the padding of an absolute run", 3, 1,
             {0x00, 0x05, 0x12, 0x34, 0x50}, true, {0x12, 0x34, 0x50}},
            {"ends inside the pixel bytes of an absolute run", 3, 1, {0x00, 0x05, 0x12, 0x34},
             false, {0, 0, 0}},
            {"ends after the count of an encoded run", 1, 1, {0x04}, false, {0}},
            {"ends after the escape byte", 1, 1, {0x00}, false, {0}},
            {"ends inside a delta", 1, 1, {0x00, 0x02, 0x05}, false, {0}},
        },
        DecodeRle4Rows);
}

// Every stored 24-bit row of `width` pixels: row k holds bytes k*16+1, +2,
// ... so that each row and channel is told apart; then padding of 0xEE.
Bytes StoredRgbRows(uint32_t width, uint32_t rows) {
    Bytes out;
    for (uint32_t k = 0; k < rows; ++k) {
        for (uint32_t j = 0; j < 3 * width; ++j) out.push_back(static_cast<uint8_t>(k * 16 + j + 1));
        out.resize(out.size() + (4 - 3 * width % 4) % 4, 0xEE);
    }
    return out;
}

TEST(ReadRgb24Rows, SwizzlesAndSkipsThePadding) {
    const struct { uint32_t width, rows; } cases[] = {{1, 2}, {4, 2}, {5, 3}};
    for (const auto& c : cases) {
        ProgressRecorder progress;
        const uint32_t rowLength = 3 * c.width;
        Bytes block(size_t{rowLength} * c.rows, 0);
        Stream in(StoredRgbRows(c.width, c.rows));
        bool cancelled = false;
        EXPECT_TRUE(ReadRgb24Rows(progress.Sink(), &in.source, rowLength, c.rows, block.data(), &cancelled));
        EXPECT_FALSE(cancelled);
        for (uint32_t k = 0; k < c.rows; ++k)
            for (uint32_t j = 0; j < c.width; ++j)
                for (uint32_t ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(block[(c.rows - 1 - k) * rowLength + 3 * j + ch],
                              k * 16 + 3 * j + (2 - ch) + 1)
                        << "width " << c.width << " stored row " << k << " pixel " << j;
    }
}

TEST(ReadRgb24Rows, ShortDataAndEmptyRows) {
    ProgressRecorder progress;
    Bytes block(12, 0);
    Bytes oneRow = StoredRgbRows(2, 1);
    {
        Stream in(Bytes(oneRow.begin(), oneRow.end() - 3));  // row itself short
        EXPECT_FALSE(ReadRgb24Rows(progress.Sink(), &in.source, 6, 1, block.data()));
    }
    {
        Stream in(Bytes(oneRow.begin(), oneRow.end() - 2));  // only the padding missing
        EXPECT_TRUE(ReadRgb24Rows(progress.Sink(), &in.source, 6, 1, block.data()));
    }
    {
        Stream in(oneRow);
        EXPECT_FALSE(ReadRgb24Rows(progress.Sink(), &in.source, 0, 1, block.data())) << "width 0";
        EXPECT_TRUE(ReadRgb24Rows(progress.Sink(), &in.source, 6, 0, block.data())) << "no rows";
    }
}

// Progress of a 24-bit read of `rows` rows of one pixel, cancelled at poll
// `cancelAt` (0: never): the texts sent and how many stored rows arrived.
struct RgbRun {
    std::vector<std::string> texts;
    uint32_t rowsRead = 0;
    bool cancelled = false;
    uint64_t polls = 0;
};

RgbRun ReadRgbRows(uint32_t rows, uint64_t cancelAt) {
    ProgressScope scope(cancelAt);
    ProgressRecorder progress;
    Bytes block(size_t{3} * rows, 0);
    Stream in(StoredRgbRows(1, rows));
    RgbRun run;
    EXPECT_TRUE(ReadRgb24Rows(progress.Sink(), &in.source, 3, rows, block.data(), &run.cancelled));
    run.texts = progress.Texts();
    run.polls = platformSeam.cancelPolls;
    while (run.rowsRead < rows && block[3 * (rows - 1 - run.rowsRead)] != 0) ++run.rowsRead;
    return run;
}

TEST(ReadRgb24Rows, ProgressOfOneHundredAndTenRows) {
    const RgbRun hundred = ReadRgbRows(100, 0);
    EXPECT_EQ(hundred.texts,
              (std::vector<std::string>{"FromBMP:%10", "FromBMP:%20", "FromBMP:%30", "FromBMP:%40",
                                        "FromBMP:%50", "FromBMP:%60", "FromBMP:%70", "FromBMP:%80",
                                        "FromBMP:%90"}));
    EXPECT_EQ(hundred.rowsRead, 100u);
    const RgbRun ten = ReadRgbRows(10, 0);
    EXPECT_EQ(ten.texts, (std::vector<std::string>{"FromBMP:%19", "FromBMP:%38", "FromBMP:%57",
                                                   "FromBMP:%76"}));
    const RgbRun one = ReadRgbRows(1, 0);
    EXPECT_TRUE(one.texts.empty());
    EXPECT_EQ(one.polls, 0u) << "a one-row read never passes the throttle";
}

TEST(ReadRgb24Rows, CancelStopsRightAfterThePollingRow) {
    // Rows with index 11, 22, 32, ... 95 poll; a cancel at poll n leaves the
    // rows up to that index read and the rest zero.
    const uint32_t lastRowRead[] = {11, 22, 32, 43, 53, 64, 74, 85, 95};
    for (uint64_t poll = 1; poll <= 9; ++poll) {
        const RgbRun run = ReadRgbRows(100, poll);
        EXPECT_TRUE(run.cancelled) << poll;
        EXPECT_EQ(run.rowsRead, lastRowRead[poll - 1] + 1) << poll;
        EXPECT_EQ(run.texts.size(), poll - 1) << poll;
    }
    const RgbRun ten = ReadRgbRows(10, 1);
    EXPECT_TRUE(ten.cancelled);
    EXPECT_EQ(ten.rowsRead, 3u);
    EXPECT_TRUE(ten.texts.empty());
}

struct BitfieldCase {
    const char* name;
    uint32_t depth;
    uint32_t masks[3];
    Bytes pixel;  // one stored pixel, file order
    Bytes rgb;
};

// 1 when the sink stopped the conversion, else 0.
int StoppedConverting(const ProgressSink& progress, const uint8_t* stored, uint32_t red,
                      uint32_t green, uint32_t blue, uint32_t depth, uint32_t stride,
                      uint32_t width, uint32_t height, uint8_t* block) {
    bool cancelled = false;
    ConvertBitfieldRows(progress, stored, red, green, blue, depth, stride, width, height, block,
                        false, &cancelled);
    return cancelled ? 1 : 0;
}

TEST(ConvertBitfieldRows, ChannelsForEachMaskLayout) {
    const uint32_t k555[3] = {0x7C00, 0x03E0, 0x001F};
    const BitfieldCase cases[] = {
        {"16: default masks, 0x7FFF", 16, {k555[0], k555[1], k555[2]}, {0xFF, 0x7F}, {0xF8, 0xF8, 0xF8}},
        {"16: default masks, 0x0000", 16, {k555[0], k555[1], k555[2]}, {0x00, 0x00}, {0, 0, 0}},
        {"16: default masks, one channel each", 16, {k555[0], k555[1], k555[2]}, {0x1F, 0x40},
         {0x80, 0x00, 0xF8}},
        {"16: 5-6-5, 0xFFFF", 16, {0xF800, 0x07E0, 0x001F}, {0xFF, 0xFF}, {0xF8, 0xFC, 0xF8}},
        {"16: 4-4-4 in the low bits", 16, {0x0F00, 0x00F0, 0x000F}, {0xBC, 0x0A}, {0xA0, 0xB0, 0xC0}},
        {"16: 2-3-1 layout", 16, {0x0030, 0x000E, 0x0001}, {0x3F, 0x00}, {0xC0, 0xE0, 0x80}},
        {"16: mask bits above 15 play no part", 16, {0xFFFF0000, 0x03E0, 0x001F}, {0xFF, 0xFF},
         {0, 0xF8, 0xF8}},
        {"32: default masks", 32, {0xFF0000, 0xFF00, 0xFF}, {0x10, 0x20, 0x30, 0x00},
         {0x30, 0x20, 0x10}},
        {"32: red and blue swapped", 32, {0xFF, 0xFF00, 0xFF0000}, {0x10, 0x20, 0x30, 0x00},
         {0x10, 0x20, 0x30}},
        {"32: top byte", 32, {0xFF000000, 0xFF0000, 0xFF00}, {0x10, 0x20, 0x30, 0x40},
         {0x40, 0x30, 0x20}},
        {"32: masks across byte boundaries", 32, {0xFF000, 0xFF0, 0xF}, {0xEF, 0xCD, 0xAB, 0x00},
         {0xBC, 0xDE, 0xF0}},
        {"32: 10-10-10", 32, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xFF, 0xAB, 0x5A, 0x15},
         {0x55, 0xAA, 0xFF}},
        {"32: zero mask gives 0", 32, {0xFF0000, 0xFF00, 0}, {0x10, 0x20, 0x30, 0x00},
         {0x30, 0x20, 0}},
    };
    for (const BitfieldCase& c : cases) {
        ProgressScope scope;
        ProgressRecorder progress;
        Bytes stored = c.pixel;
        stored.resize(4, 0);  // a 16-bit row of one pixel is padded to 4 bytes
        Bytes block(3, 0);
        EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), c.masks[0], c.masks[1], c.masks[2],
                                      c.depth, 3, 1, 1, block.data()),
                  0)
            << c.name;
        EXPECT_EQ(block, c.rgb) << c.name;
    }
}

TEST(ConvertBitfieldRows, RowsLandBottomUpAndPaddingIsSkipped) {
    ProgressScope scope;
    ProgressRecorder progress;
    // 16 bits, width 3: stored rows of 8 bytes (2 of padding); stride 10
    // leaves one byte of each block row untouched.
    const Bytes stored = {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xEE, 0xEE,
                          0xFF, 0x7F, 0x00, 0x00, 0x1F, 0x00, 0xEE, 0xEE};
    Bytes block(20, 0x55);
    EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), 0x7C00, 0x03E0, 0x001F, 16, 10, 3, 2,
                                  block.data()),
              0);
    EXPECT_EQ(block, (Bytes{0xF8, 0xF8, 0xF8, 0, 0, 0, 0, 0, 0xF8, 0x55,
                            0, 0, 0xF8, 0, 0xF8, 0, 0xF8, 0, 0, 0x55}));
}

TEST(ConvertBitfieldRows, OtherDepthsConvertNothing) {
    ProgressRecorder progress;
    const Bytes stored(16, 0xFF);
    Bytes block(6, 0x55);
    EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), 0xFF0000, 0xFF00, 0xFF, 24, 6, 2, 1,
                                  block.data()),
              0);
    EXPECT_EQ(block, Bytes(6, 0x55));
}

TEST(ConvertBitfieldRows, ProgressRisesFromTwentyAndCancelGivesOne) {
    const Bytes stored(4 * 10, 0xFF);  // 32 bits, width 1, 10 rows
    {
        ProgressScope scope;
        ProgressRecorder progress;
        Bytes block(30, 0);
        EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), 0xFF0000, 0xFF00, 0xFF, 32, 3, 1, 10,
                                      block.data()),
                  0);
        EXPECT_EQ(progress.Texts(), (std::vector<std::string>{"FromBMP:%28", "FromBMP:%44",
                                                         "FromBMP:%60", "FromBMP:%76",
                                                         "FromBMP:%92"}));
    }
    {
        ProgressScope scope(2);  // the poll after stored row 2
        ProgressRecorder progress;
        Bytes block(30, 0);
        EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), 0xFF0000, 0xFF00, 0xFF, 32, 3, 1, 10,
                                      block.data()),
                  1);
        EXPECT_EQ(progress.Texts(), (std::vector<std::string>{"FromBMP:%28"}));
        EXPECT_EQ(block[3 * 7], 0xFF) << "stored row 2 was converted";
        EXPECT_EQ(block[3 * 6], 0x00) << "stored row 3 was not";
    }
    {
        ProgressScope scope(1);  // a single row still polls once
        ProgressRecorder progress;
        Bytes block(3, 0);
        EXPECT_EQ(StoppedConverting(progress.Sink(), stored.data(), 0xFF0000, 0xFF00, 0xFF, 32, 3, 1, 1,
                                      block.data()),
                  1);
    }
}

// Packed rows in a ZeroAlloc block, as the reader hands them over.
uint8_t* PackedBlock(const Bytes& bytes) {
    uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) block[i] = bytes[i];
    return block;
}

struct ExpandCase {
    const char* name;
    uint32_t bits;
    uint32_t width;
    uint32_t rowLength;
    Bytes packed;
    Bytes expanded;
};

bool ExpandAny(uint32_t bits, uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    switch (bits) {
        case 1: return ExpandBits1To8(block, rowLength, width, rows);
        case 2: return ExpandBits2To8(block, rowLength, width, rows);
        default: return ExpandBits4To8(block, rowLength, width, rows);
    }
}

TEST(ExpandBits, ValuesAreTheIndices) {
    const ExpandCase cases[] = {
        {"1 bit", 1, 3, 1, {0xA0}, {1, 0, 1}},
        {"1 bit, two bytes", 1, 10, 2, {0x81, 0x40}, {1, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        {"2 bits", 2, 4, 1, {0x1B}, {0, 1, 2, 3}},
        {"4 bits", 4, 2, 1, {0x3C}, {3, 12}},
        {"4 bits, half-used last byte, two rows", 4, 3, 2, {0x12, 0x3F, 0x45, 0x6F},
         {1, 2, 3, 4, 5, 6}},
    };
    for (const ExpandCase& c : cases) {
        uint8_t* block = PackedBlock(c.packed);
        uint32_t rowLength = c.rowLength;
        const uint32_t rows = static_cast<uint32_t>(c.packed.size() / c.rowLength);
        ASSERT_TRUE(ExpandAny(c.bits, &block, &rowLength, c.width, rows)) << c.name;
        EXPECT_EQ(rowLength, c.width) << c.name;
        EXPECT_EQ(Bytes(block, block + c.expanded.size()), c.expanded) << c.name;
        ZeroFree(block);
    }
}

// Guards faster rewrites of the expansions: every width up to two dozen, on
// rows with a stride wider than needed, against the plain per-pixel rule.
TEST(ExpandBits, EveryWidthMatchesThePerPixelRule) {
    for (uint32_t bits : {1u, 2u, 4u}) {
        for (uint32_t width = 1; width <= 24; ++width) {
            const uint32_t rows = 3;
            const uint32_t rowLength = (width * bits + 7) / 8 + 1;
            Bytes packed(size_t{rowLength} * rows);
            for (size_t i = 0; i < packed.size(); ++i)
                packed[i] = static_cast<uint8_t>(i * 167 + 13);
            Bytes expected;
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t j = 0; j < width; ++j) {
                    const uint32_t perByte = 8 / bits;
                    const uint32_t byte = packed[r * rowLength + j / perByte];
                    const uint32_t value =
                        (byte >> (8 - bits * (j % perByte + 1))) & ((1u << bits) - 1);
                    expected.push_back(static_cast<uint8_t>(value));
                }
            uint8_t* block = PackedBlock(packed);
            uint32_t length = rowLength;
            ASSERT_TRUE(ExpandAny(bits, &block, &length, width, rows));
            EXPECT_EQ(Bytes(block, block + expected.size()), expected)
                << bits << " bits, width " << width;
            ZeroFree(block);
        }
    }
}

TEST(ExpandBits, NoMemoryChangesNothing) {
    uint8_t* block = PackedBlock({0xA0});
    uint8_t* const before = block;
    uint32_t rowLength = 1;
    platformSeam.allocCalls = 0;
    platformSeam.failAllocAt = 1;
    const bool expanded = ExpandBits1To8(&block, &rowLength, 3, 1);
    platformSeam.failAllocAt = 0;
    EXPECT_FALSE(expanded);
    EXPECT_EQ(block, before);
    EXPECT_EQ(rowLength, 1u);
    EXPECT_EQ(block[0], 0xA0);
    ZeroFree(block);
}

}  // namespace
