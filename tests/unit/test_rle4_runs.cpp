// RLE4 runs are stored a byte at a time when they stay within their row and
// pixel by pixel otherwise. Random streams decoded against a pixel-by-pixel
// reference of the same rules must give the same block and result, and
// decoded straight into a byte per pixel the same pixels as the packed
// decode followed by the expansion; decoded top row first, as the bottom-up
// decode turned over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bmp/decoders.h"
#include "platform/platform.h"
#include "memory_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The rules pixel by pixel: offset (rows - 1 - y) * rowLength + x inside
// the block, high half first, the flag flipping on every pixel.
bool Reference(const Bytes& s, uint32_t rowLength, uint32_t rows, Bytes* block) {
    int64_t x = 0, y = 0;
    bool low = false;
    const int64_t size = int64_t{rowLength} * rows;
    auto store = [&](uint32_t p) {
        const int64_t offset = (int64_t{rows} - 1 - y) * rowLength + x;
        if (offset >= 0 && offset < size) {
            uint8_t& b = (*block)[static_cast<size_t>(offset)];
            if (!low) {
                b = static_cast<uint8_t>(p << 4);
            } else {
                b = static_cast<uint8_t>(b | p);
                ++x;
            }
        }
        low = !low;
    };
    size_t i = 0;
    auto next = [&](int* v) {
        if (i >= s.size()) return false;
        *v = s[i++];
        return true;
    };
    for (;;) {
        int c, v;
        if (!next(&c)) return true;
        if (c != 0) {
            if (!next(&v)) return false;
            for (int k = 0; k < c; ++k) store((k & 1) == 0 ? uint32_t(v) >> 4 : uint32_t(v) & 15u);
            continue;
        }
        if (!next(&v)) return false;
        if (v == 0) {
            x = 0;
            ++y;
            low = false;
        } else if (v == 1) {
            return true;
        } else if (v == 2) {
            int dx, dy;
            if (!next(&dx) || !next(&dy)) return false;
            const int64_t pixel = 2 * x + (low ? 1 : 0) + dx;
            x = pixel / 2;
            low = (pixel & 1) != 0;
            y += dy;
        } else {
            const size_t bytes = (static_cast<size_t>(v) + 1) / 2;
            if (i + bytes > s.size()) return false;
            const size_t start = i;
            i += bytes;
            if ((bytes & 1) != 0 && i < s.size()) ++i;
            for (int k = 0; k < v; ++k) {
                const uint32_t b = s[start + static_cast<size_t>(k / 2)];
                store((k & 1) == 0 ? b >> 4 : b & 15u);
            }
        }
    }
}

TEST(Rle4Runs, RandomStreamsMatchThePixelRules) {
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 400; ++round) {
        const uint32_t rowLength = 1 + random(9);
        const uint32_t rows = 1 + random(5);
        Bytes stream;
        const uint32_t codes = 1 + random(24);
        for (uint32_t k = 0; k < codes; ++k) {
            switch (random(6)) {
                case 0: stream.insert(stream.end(), {0, 0}); break;
                case 1: stream.insert(stream.end(), {0, 2, uint8_t(random(7)), uint8_t(random(2))}); break;
                case 2: {
                    const uint32_t n = 3 + random(20);
                    stream.insert(stream.end(), {0, uint8_t(n)});
                    const uint32_t bytes = (n + 1) / 2 + ((n + 1) / 2 % 2);
                    for (uint32_t b = 0; b < bytes; ++b) stream.push_back(uint8_t(random(256)));
                    break;
                }
                default:
                    stream.insert(stream.end(), {uint8_t(1 + random(2 * rowLength + 3)), uint8_t(random(256))});
            }
        }
        // Some streams end inside a code.
        if (random(4) == 0 && !stream.empty()) stream.resize(random(static_cast<uint32_t>(stream.size())));

        Bytes expected(size_t{rowLength} * rows, 0);
        const bool expectedResult = Reference(stream, rowLength, rows, &expected);
        Bytes decoded(size_t{rowLength} * rows, 0);
        ByteSource source;
        OpenMemorySource(&source, stream.data(), stream.size());
        const bool result = DecodeRle4Rows(&source, rowLength, rows, decoded.data());
        ASSERT_EQ(result, expectedResult) << "round " << round;
        ASSERT_EQ(decoded, expected) << "round " << round;
    }
}

// A source to read `stream` from, from its start.
ByteSource SourceOf(const Bytes& stream) {
    ByteSource source;
    OpenMemorySource(&source, stream.data(), stream.size());
    return source;
}

// Random streams that reach every corner of the rules: runs past the row end
// (into the row decoded before, or beyond the block), deltas to odd places
// and past the last row, runs that start on a low half, and streams cut
// inside a code.
uint32_t streamSeed = 2024;
uint32_t Random(uint32_t n) {
    streamSeed = streamSeed * 1103515245u + 12345u;
    return (streamSeed >> 8) % n;
}

Bytes RandomStream(uint32_t width) {
    Bytes s;
    const uint32_t codes = 1 + Random(40);
    for (uint32_t k = 0; k < codes; ++k) {
        switch (Random(8)) {
            case 0: s.insert(s.end(), {0, 0}); break;
            case 1: s.insert(s.end(), {0, 2, uint8_t(Random(9)), uint8_t(Random(3))}); break;
            case 2:
            case 3: {
                const uint32_t n = 3 + Random(Random(4) == 0 ? 253 : 2 * width + 4);
                s.insert(s.end(), {0, uint8_t(n)});
                const uint32_t bytes = (n + 1) / 2 + ((n + 1) / 2 % 2);
                for (uint32_t b = 0; b < bytes; ++b) s.push_back(uint8_t(Random(256)));
                break;
            }
            case 4: s.insert(s.end(), {uint8_t(1 + Random(254)), uint8_t(Random(256))}); break;
            default: {
                // Often both halves alike, as in the runs of a real picture.
                const uint8_t v = uint8_t(Random(16));
                s.insert(s.end(), {uint8_t(1 + Random(2 * width + 4)),
                                   uint8_t(Random(2) == 0 ? v << 4 | v : Random(256))});
            }
        }
    }
    if (Random(6) == 0) s.insert(s.end(), {0, 1, 5, 5});  // the end of bitmap, then more
    if (Random(4) == 0 && !s.empty()) s.resize(Random(static_cast<uint32_t>(s.size())));
    return s;
}

TEST(Rle4Runs, StraightIntoBytesMatchesThePackedDecodeExpanded) {
    for (int round = 0; round < 3000; ++round) {
        const uint32_t width = round % 50 == 0 ? 1 : 1 + Random(20);
        const uint32_t rows = round % 7 == 0 ? 1 : 1 + Random(5);
        const uint32_t rowLength = (width + 1) / 2;
        const Bytes stream = RandomStream(width);

        ByteSource source = SourceOf(stream);
        auto* packed = static_cast<uint8_t*>(ZeroAlloc(size_t{rowLength} * rows));
        ASSERT_NE(packed, nullptr);
        const bool packedResult = DecodeRle4Rows(&source, rowLength, rows, packed);
        uint32_t stride = rowLength;
        ASSERT_TRUE(ExpandBits4To8(&packed, &stride, width, rows));
        const Bytes expected(packed, packed + size_t{width} * rows);
        ZeroFree(packed);

        source = SourceOf(stream);
        Bytes direct(size_t{width} * rows, 0);
        const bool directResult = DecodeRle4RowsExpanded(&source, width, rows, direct.data());
        ASSERT_EQ(directResult, packedResult) << "round " << round;
        ASSERT_EQ(direct, expected) << "round " << round << ", width " << width << ", rows " << rows;
    }
}

// No pixels in a row: nothing is stored and nothing is gone over row by
// row, however many rows are declared.
TEST(Rle4Runs, StraightIntoBytesWithoutPixels) {
    const Bytes stream = {0x00, 0x02, 0x05, 0xFF, 0xFF, 0x12, 0x00, 0x03, 0x12, 0x30, 0x00, 0x00};
    ByteSource source = SourceOf(stream);
    uint8_t guard = 0xAB;
    EXPECT_TRUE(DecodeRle4RowsExpanded(&source, 0, 0xFFFFFFFFu, &guard));
    EXPECT_EQ(guard, 0xAB);
}

}  // namespace

// A file stored top row first is decoded straight into place: the block must
// be the bottom-up decode of the same stream turned upside down, for every
// run-length decoder, whatever the stream does at the row ends.
TEST(RleTopDown, TheBottomUpDecodeTurnedOver) {
    using Decode = bool (*)(ByteSource*, uint32_t, uint32_t, uint8_t*, bool);
    const struct { const char* name; Decode decode; bool expanded; } decoders[] = {
        {"RLE8", DecodeRle8Rows, false},
        {"RLE4", DecodeRle4Rows, false},
        {"RLE4 into bytes", DecodeRle4RowsExpanded, true},
    };
    for (int round = 0; round < 1500; ++round) {
        const uint32_t width = 1 + Random(20);
        const uint32_t rows = 1 + Random(6);
        const Bytes stream = RandomStream(width);
        for (const auto& d : decoders) {
            // The packed RLE4 block has (width + 1) / 2 bytes a row.
            const uint32_t rowBytes = d.decode == DecodeRle4Rows ? (width + 1) / 2 : width;
            const uint32_t length = d.expanded ? width : rowBytes;
            Bytes bottomUp(size_t{rowBytes} * rows, 0), topDown(bottomUp.size(), 0);
            ByteSource source = SourceOf(stream);
            const bool bottomUpResult = d.decode(&source, length, rows, bottomUp.data(), false);
            source = SourceOf(stream);
            const bool topDownResult = d.decode(&source, length, rows, topDown.data(), true);
            Bytes turned;
            for (uint32_t r = rows; r-- > 0;)
                turned.insert(turned.end(), bottomUp.begin() + r * rowBytes,
                              bottomUp.begin() + (r + 1) * rowBytes);
            ASSERT_EQ(topDownResult, bottomUpResult) << d.name << ", round " << round;
            ASSERT_EQ(topDown, turned) << d.name << ", round " << round << ", width " << width;
        }
    }
}
