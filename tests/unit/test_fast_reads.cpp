// Whole reads through the fast row loops against the plain ones, and files
// stored top row first (decoded straight into place, or flipped in place)
// against the same picture stored bottom row first: the same record.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmp/row_kernels.h"
#include "platform/platform.h"
#include "reader_fixture.h"

namespace {

using testing_bmp::Bytes;
using testing_bmp::BmpRecipe;

struct Kind {
    const char* name;
    uint16_t bits;
    uint32_t compression;
    bool masks;
    bool blackAndWhite = false;  // a 1-bit table of black then white
};

// Rows of noise, `width` pixels each, as stored (unpadded).
std::vector<Bytes> NoiseRows(uint32_t width, uint32_t height, uint16_t bits, uint32_t seed) {
    std::vector<Bytes> rows;
    uint32_t s = seed;
    const size_t bytes = (size_t{width} * bits + 7) / 8;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row(bytes);
        for (uint8_t& b : row) {
            s = s * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(s >> 24);
        }
        rows.push_back(row);
    }
    return rows;
}

BmpRecipe RecipeFor(const Kind& k, uint32_t width, const std::vector<Bytes>& rows, bool topDown) {
    BmpRecipe s;
    s.width = width;
    s.height = topDown ? -static_cast<int32_t>(rows.size()) : static_cast<int32_t>(rows.size());
    s.bits = k.bits;
    s.compression = k.compression;
    if (k.bits <= 8) s.palette = testing_bmp::GrayTable(1u << k.bits);
    if (k.bits == 1)
        s.palette = k.blackAndWhite ? std::vector<RgbTriple>{RgbTriple{0, 0, 0}, RgbTriple{255, 255, 255}}
                                    : std::vector<RgbTriple>{RgbTriple{9, 9, 9}, RgbTriple{200, 0, 0}};
    if (k.masks) {
        s.withMasks = true;
        s.masks[0] = k.bits == 16 ? 0xF800u : 0x000000FFu;
        s.masks[1] = k.bits == 16 ? 0x07E0u : 0x0000FF00u;
        s.masks[2] = k.bits == 16 ? 0x001Fu : 0x00FF0000u;
    }
    std::vector<Bytes> stored = rows;
    if (topDown) std::reverse(stored.begin(), stored.end());
    s.data = testing_bmp::BottomUp(stored);
    return s;
}

void ExpectSameRecord(const testing_bmp::ReadOutcome& a, const testing_bmp::ReadOutcome& b) {
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(a.record->width, b.record->width);
    EXPECT_EQ(a.record->height, b.record->height);
    EXPECT_EQ(a.record->format, b.record->format);
    ASSERT_EQ(a.record->stride, b.record->stride);
    const size_t bytes = size_t{a.record->stride} * a.record->height;
    EXPECT_EQ(Bytes(a.record->pixels, a.record->pixels + bytes),
              Bytes(b.record->pixels, b.record->pixels + bytes));
}

const Kind kKinds[] = {
    {"24-bit", 24, 0, false},      {"32-bit", 32, 0, false},       {"32-bit fields", 32, 3, true},
    {"16-bit", 16, 0, false},      {"16-bit 5-6-5", 16, 3, true},  {"8-bit", 8, 0, false},
    {"4-bit", 4, 0, false},        {"2-bit", 2, 0, false},         {"1-bit", 1, 0, false},
};

TEST(FastReads, PlainAndFastLoopsAndBothRowOrdersGiveOneRecord) {
    for (const Kind& k : kKinds) {
        for (uint32_t width : {1u, 5u, 31u, 67u, 130u}) {
            SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(width));
            const std::vector<Bytes> rows = NoiseRows(width, 7, k.bits, width * 31u + k.bits);
            const Bytes bottomUp = testing_bmp::Build(RecipeFor(k, width, rows, false));
            const Bytes topDown = testing_bmp::Build(RecipeFor(k, width, rows, true));
            const testing_bmp::ReadOutcome fast = testing_bmp::ReadBytes(bottomUp);
            forcePlainRows = true;
            const testing_bmp::ReadOutcome plain = testing_bmp::ReadBytes(bottomUp);
            const testing_bmp::ReadOutcome plainTopDown = testing_bmp::ReadBytes(topDown);
            forcePlainRows = false;
            const testing_bmp::ReadOutcome fastTopDown = testing_bmp::ReadBytes(topDown);
            ExpectSameRecord(fast, plain);
            ExpectSameRecord(fast, fastTopDown);
            ExpectSameRecord(fast, plainTopDown);
        }
    }
}

// Decoders that write every pixel take a block kept from an earlier image
// without its zero fill: nothing of what it held may show through. The same
// file read again while the first record lives gets fresh memory.
TEST(FastReads, AReusedPixelBlockKeepsNothingOfItsPast) {
    const struct { Kind kind; uint32_t width, height; } cases[] = {
        {{"8-bit, padded rows", 8, 0, false}, 2050, 2100},
        {{"24-bit", 24, 0, false}, 1001, 1500},
        {{"16-bit", 16, 0, false}, 1001, 1500},
        {{"32-bit fields", 32, 3, true}, 1001, 1500},
    };
    for (const auto& c : cases) {
        for (const bool topDown : {false, true}) {
            SCOPED_TRACE(std::string(c.kind.name) + (topDown ? ", top-down" : ""));
            const std::vector<Bytes> rows = NoiseRows(c.width, c.height, c.kind.bits, 7);
            const Bytes bytes = testing_bmp::Build(RecipeFor(c.kind, c.width, rows, topDown));
            const size_t blockBytes =
                size_t{c.width} * (c.kind.bits == 8 ? 1 : 3) * c.height;
            uint8_t* old = static_cast<uint8_t*>(ZeroAlloc(blockBytes));
            ASSERT_NE(old, nullptr);
            std::memset(old, 0xAB, blockBytes);
            ZeroFree(old);
            const testing_bmp::ReadOutcome reused = testing_bmp::ReadBytes(bytes);
            const testing_bmp::ReadOutcome fresh = testing_bmp::ReadBytes(bytes);
            ExpectSameRecord(reused, fresh);
        }
    }
}

// Run-length files stored top row first are flipped in place.
TEST(FastReads, TopDownRunLengthFilesFlipInPlace) {
    BmpRecipe s;
    s.width = 4;
    s.height = 3;
    s.bits = 8;
    s.compression = 1;
    s.palette = testing_bmp::GrayTable(256);
    // Rows (stored first = bottom): 1 1 1 1 / 2 2 2 2 / 3 3 3 3.
    s.data = {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 1};
    const testing_bmp::ReadOutcome bottomUp = testing_bmp::ReadBytes(testing_bmp::Build(s));
    s.height = -3;
    s.data = {4, 3, 0, 0, 4, 2, 0, 0, 4, 1, 0, 1};
    const testing_bmp::ReadOutcome topDown = testing_bmp::ReadBytes(testing_bmp::Build(s));
    ExpectSameRecord(bottomUp, topDown);
    EXPECT_EQ(bottomUp.Row(0), (Bytes{3, 3, 3, 3}));
}

// 16- and 32-bit data is converted a stripe of rows at a time from a file,
// and held whole from a pipe, whose length is found only at its end: both
// give one record and one series of progress texts, also when the host
// cancels part way, over several stripes and with rows longer than one.
// Indexed rows are read from a file straight into place, in groups, or a
// buffer's window at a time, and one by one as far as they are there from a
// pipe; middling and large blocks of short rows are written past the cache,
// odd widths included.
TEST(FastReads, FilesAndPipesGiveOneRecord) {
    const struct { const char* name; Kind kind; uint32_t width, height; } cases[] = {
        {"8-bit, padded rows", {"", 8, 0, false}, 701, 300},
        {"8-bit, long padded rows", {"", 8, 0, false}, 1501, 120},
        {"8-bit, rows without padding", {"", 8, 0, false}, 700, 300},
        {"1-bit, padded rows", {"", 1, 0, false}, 701, 300},
        {"1-bit, short rows gathered in groups", {"", 1, 0, false}, 2001, 1200},
        {"1-bit black and white, short rows gathered in groups", {"", 1, 0, false, true}, 2001, 1200},
        {"8-bit, a large block read straight into place", {"", 8, 0, false}, 2999, 2900},
        {"1-bit black and white, short rows of a block written past the cache",
         {"", 1, 0, false, true}, 7777, 8700},
        {"1-bit black and white, a middling block of short rows copied past the cache",
         {"", 1, 0, false, true}, 4001, 2300},
        {"8-bit, a middling block of short rows copied past the cache", {"", 8, 0, false}, 1001, 1100},
        {"4-bit, expanded past the cache", {"", 4, 0, false}, 2901, 2900},
        {"2-bit, expanded past the cache", {"", 2, 0, false}, 2903, 2900},
        {"16-bit, several stripes", {"", 16, 0, false}, 700, 400},
        {"16-bit 5-6-5, several stripes", {"", 16, 3, true}, 701, 400},
        {"32-bit, several stripes", {"", 32, 0, false}, 700, 300},
        {"32-bit fields, rows longer than a stripe", {"", 32, 3, true}, 66000, 3},
    };
    const std::string fifo = testing_bmp::ScratchDir() + "/" + testing_bmp::TestFileName() + ".fifo";
    for (const auto& c : cases) {
        for (const bool topDown : {false, true}) {
            for (const uint64_t cancelAt : {uint64_t{0}, uint64_t{3}}) {
                SCOPED_TRACE(std::string(c.name) + (topDown ? ", top-down" : "") +
                             (cancelAt != 0 ? ", cancelled" : ""));
                const std::vector<Bytes> rows = NoiseRows(c.width, c.height, c.kind.bits, c.width);
                const Bytes bytes = testing_bmp::Build(RecipeFor(c.kind, c.width, rows, topDown));

                testing_bmp::ProgressRecorder fileTexts, pipeTexts;
                platformSeam.cancelPolls = 0;
                platformSeam.cancelAtPoll = cancelAt;
                const testing_bmp::ReadOutcome file = testing_bmp::ReadBytes(bytes, &fileTexts);

                std::remove(fifo.c_str());
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                std::thread writer([&fifo, &bytes] {
                    if (FILE* out = std::fopen(fifo.c_str(), "wb")) {
                        std::fwrite(bytes.data(), 1, bytes.size(), out);
                        std::fclose(out);
                    }
                });
                platformSeam.cancelPolls = 0;
                const testing_bmp::ReadOutcome pipe = testing_bmp::ReadPath(fifo, &pipeTexts);
                platformSeam.cancelAtPoll = 0;
                writer.join();
                std::remove(fifo.c_str());

                EXPECT_EQ(fileTexts.Texts(), pipeTexts.Texts());
                if (c.kind.bits >= 16) {
                    EXPECT_GT(fileTexts.Texts().size(), 1u);
                }
                if (cancelAt != 0 && c.kind.bits >= 16) {
                    EXPECT_EQ(file.status, 1);
                    EXPECT_EQ(pipe.status, 1);
                } else {
                    ExpectSameRecord(file, pipe);
                }
            }
        }
    }
}

// A pipe cannot tell how much it will send: one whose header claims a huge
// image and that then stops takes no memory for the rows it never sent
// (a file that tells its length is refused before the block is taken).
TEST(FastReads, APipeThatStopsAfterAHugeHeaderTakesNoMemoryForItsRows) {
    testing_bmp::BmpRecipe recipe;
    recipe.width = 20000;  // 1.2 GB of 24-bit rows
    recipe.height = 20000;
    recipe.data = Bytes(4096, 0x5A);  // a few rows' worth, then the end
    const Bytes header = testing_bmp::Build(recipe);
    const std::string fifo = testing_bmp::ScratchDir() + "/" + testing_bmp::TestFileName() + ".fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // In a child, whose high-water mark is its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread writer([&fifo, &header] {
            if (FILE* out = std::fopen(fifo.c_str(), "wb")) {
                std::fwrite(header.data(), 1, header.size(), out);
                std::fclose(out);
            }
        });
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const testing_bmp::ReadOutcome read = testing_bmp::ReadPath(fifo);
        getrusage(RUSAGE_SELF, &after);
        writer.join();
        const long grewKiB = after.ru_maxrss - before.ru_maxrss;
        _exit((read.status == 0 ? 1 : 0) | (grewKiB > 64 * 1024 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::remove(fifo.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the short pipe read as a whole image";
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer's shadow of a heap block that size is itself that much.)
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the rows never sent took memory";
#endif
}

}  // namespace
