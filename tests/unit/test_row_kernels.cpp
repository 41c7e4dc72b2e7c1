// The fast row loops against the plain ones, byte for byte, on widths that
// cover every tail length of every vector step, at odd source alignments,
// with guard bytes around the target that no loop may touch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bmp/row_kernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<size_t> Widths() {
    std::vector<size_t> widths;
    for (size_t w = 0; w <= 67; ++w) widths.push_back(w);
    for (size_t w : {100u, 129u, 255u, 1001u}) widths.push_back(w);
    // Every tail of the 32-pixel and 64-pixel steps past their start.
    for (size_t w = 130; w <= 200; ++w) widths.push_back(w);
    return widths;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s);
    }
    return out;
}

constexpr size_t kGuard = 32;

// Runs `fast` and `plain` from the same source (placed at `shift` bytes into
// an exactly sized buffer) into guarded targets and compares them.
void Compare(size_t sourceBytes, size_t targetBytes, uint32_t seed,
             const std::function<void(const uint8_t*, uint8_t*)>& fast,
             const std::function<void(const uint8_t*, uint8_t*)>& plain) {
    for (size_t shift = 0; shift < 4; ++shift) {
        const Bytes noise = Noise(sourceBytes + shift, seed);
        Bytes fastOut(targetBytes + 2 * kGuard, 0xCC), plainOut(targetBytes + 2 * kGuard, 0xCC);
        fast(noise.data() + shift, fastOut.data() + kGuard);
        plain(noise.data() + shift, plainOut.data() + kGuard);
        ASSERT_EQ(fastOut, plainOut) << "shift " << shift;
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(fastOut[i], 0xCC);
            ASSERT_EQ(fastOut[kGuard + targetBytes + i], 0xCC);
        }
    }
}

// Each vector level the CPU has: the widest first, then SSSE3 alone.
TEST(RowKernels, SwizzleMatchesThePlainLoop) {
    for (const bool avoidAvx2 : {false, true}) {
        avoidAvx2Rows = avoidAvx2;
        for (size_t w : Widths()) {
            SCOPED_TRACE(testing::Message() << w << (avoidAvx2 ? " without AVX2" : ""));
            Compare(3 * w, 3 * w, static_cast<uint32_t>(w),
                    [w](const uint8_t* s, uint8_t* t) { SwizzleBgrRow(s, t, w); },
                    [w](const uint8_t* s, uint8_t* t) { SwizzleBgrRowPlain(s, t, w); });
            // Past the cache, the head and tail of the row through it.
            Compare(3 * w, 3 * w, static_cast<uint32_t>(w),
                    [w](const uint8_t* s, uint8_t* t) {
                        SwizzleBgrRowStreaming(s, t, w);
                        FinishStreaming();
                    },
                    [w](const uint8_t* s, uint8_t* t) { SwizzleBgrRowPlain(s, t, w); });
        }
    }
    avoidAvx2Rows = false;
}

struct ChannelSet {
    const char* name;
    BitChannel red, green, blue;
};

// Channels as the decoders derive them: from packed masks, from masks with
// gaps or overlaps, empty masks, and shifts that lose every bit.
const ChannelSet kChannels16[] = {
    {"5-5-5", {0x7C00, 7, 0}, {0x03E0, 2, 0}, {0x001F, 0, 3}},
    {"5-6-5", {0xF800, 8, 0}, {0x07E0, 3, 0}, {0x001F, 0, 3}},
    {"4-4-4", {0x0F00, 4, 0}, {0x00F0, 0, 0}, {0x000F, 0, 4}},
    {"odd", {0xFFFF, 8, 0}, {0x0101, 1, 0}, {0x0000, 0, 0}},
    {"far shifts", {0x8001, 15, 7}, {0xF000, 16, 0}, {0x00FF, 0, 9}},
};

TEST(RowKernels, Convert16MatchesThePlainLoop) {
    for (const bool avoidAvx2 : {false, true}) {
        avoidAvx2Rows = avoidAvx2;
        for (const ChannelSet& c : kChannels16) {
            for (size_t w : Widths()) {
                SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w) +
                             (avoidAvx2 ? " without AVX2" : ""));
                const auto plain = [&](const uint8_t* s, uint8_t* t) {
                    ConvertRow16Plain(s, t, w, c.red, c.green, c.blue);
                };
                Compare(2 * w, 3 * w, static_cast<uint32_t>(w) + 7,
                        [&](const uint8_t* s, uint8_t* t) {
                            ConvertRow16(s, t, w, c.red, c.green, c.blue);
                        },
                        plain);
                // Past the cache, the head and tail of the row through it.
                Compare(2 * w, 3 * w, static_cast<uint32_t>(w) + 7,
                        [&](const uint8_t* s, uint8_t* t) {
                            ConvertRow16Streaming(s, t, w, c.red, c.green, c.blue);
                            FinishStreaming();
                        },
                        plain);
            }
        }
    }
    avoidAvx2Rows = false;
}

const ChannelSet kChannels32[] = {
    {"BGRA", {0x00FF0000, 16, 0}, {0x0000FF00, 8, 0}, {0x000000FF, 0, 0}},
    {"RGBA", {0x000000FF, 0, 0}, {0x0000FF00, 8, 0}, {0x00FF0000, 16, 0}},
    {"top byte", {0xFF000000, 24, 0}, {0xFF000000, 24, 0}, {0x0000FF00, 8, 0}},
    {"bytes, one empty", {0x0000FF00, 8, 0}, {0x00000000, 0, 0}, {0xFF000000, 24, 0}},
    {"byte mask, shifted", {0x00FF0000, 8, 0}, {0x0000FF00, 8, 0}, {0x000000FF, 0, 0}},
    {"10-10-10", {0x3FF00000, 22, 0}, {0x000FFC00, 12, 0}, {0x000003FF, 2, 0}},
    {"narrow", {0x0000000F, 0, 4}, {0x00000070, 0, 1}, {0x00000000, 0, 0}},
};

TEST(RowKernels, Convert32MatchesThePlainLoop) {
    for (const ChannelSet& c : kChannels32) {
        for (size_t w : Widths()) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w));
            Compare(4 * w, 3 * w, static_cast<uint32_t>(w) + 11,
                    [&](const uint8_t* s, uint8_t* t) { ConvertRow32(s, t, w, c.red, c.green, c.blue); },
                    [&](const uint8_t* s, uint8_t* t) {
                        ConvertRow32Plain(s, t, w, c.red, c.green, c.blue);
                    });
        }
    }
}

// Through the cache and past it, at each vector level the CPU has.
TEST(RowKernels, ExpandMatchesThePlainLoop) {
    struct Depth {
        uint32_t bits;
        uint32_t scale;
    };
    for (const bool avoidAvx2 : {false, true}) {
        avoidAvx2Rows = avoidAvx2;
        for (const bool stream : {false, true}) {
            for (const Depth d :
                 {Depth{1, 1}, Depth{2, 1}, Depth{2, 85}, Depth{4, 1}, Depth{4, 17}}) {
                ExpandTable table;
                BuildExpandTable(&table, d.bits, d.scale);
                table.stream = stream;
                for (size_t w : Widths()) {
                    SCOPED_TRACE("bits " + std::to_string(d.bits) + " scale " +
                                 std::to_string(d.scale) + " width " + std::to_string(w) +
                                 (stream ? " streamed" : "") + (avoidAvx2 ? " without AVX2" : ""));
                    const size_t packed = (w * d.bits + 7) / 8;
                    Compare(packed, w, static_cast<uint32_t>(w) + d.bits,
                            [&](const uint8_t* s, uint8_t* t) {
                                ExpandRow(table, s, t, w);
                                FinishStreaming();
                            },
                            [&](const uint8_t* s, uint8_t* t) {
                                ExpandRowPlain(s, t, w, d.bits, d.scale);
                            });
                }
            }
        }
    }
    avoidAvx2Rows = false;
}

}  // namespace
