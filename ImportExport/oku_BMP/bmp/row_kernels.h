// The inner loops of the row decoders, each as a plain loop and, where the
// CPU offers it, a vectorised or table-driven version that gives the same
// bytes on every input. The dispatching entry picks the fast version unless
// `forcePlainRows` is set (tests run both and compare them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp/tuning.h"

// Test switch: true makes every dispatching entry below run its plain loop.
extern bool forcePlainRows;
// Test switch: true leaves out the AVX2 loops, so that the SSSE3 ones are
// run on a CPU that has both.
extern bool avoidAvx2Rows;

// `pixels` pixels of blue, green, red into red, green, blue. The rows must
// not overlap.
void SwizzleBgrRow(const uint8_t* source, uint8_t* target, size_t pixels);
void SwizzleBgrRowPlain(const uint8_t* source, uint8_t* target, size_t pixels);
// The same into a block too large for the cache: its whole cache lines
// written past it. FinishStreaming must follow the last row.
void SwizzleBgrRowStreaming(const uint8_t* source, uint8_t* target, size_t pixels);

// One colour channel of a bit-field pixel: ((pixel & mask) >> right) << left,
// its low 8 bits kept.
struct BitChannel {
    uint32_t mask;
    uint32_t right;
    uint32_t left;
};

// `width` little-endian 16-bit pixels into red, green, blue.
void ConvertRow16(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                  BitChannel green, BitChannel blue);
void ConvertRow16Plain(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                       BitChannel green, BitChannel blue);
// The same into a block too large for the cache, as SwizzleBgrRowStreaming.
void ConvertRow16Streaming(const uint8_t* source, uint8_t* target, size_t width,
                           BitChannel red, BitChannel green, BitChannel blue);
// `width` little-endian 32-bit pixels into red, green, blue.
void ConvertRow32(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                  BitChannel green, BitChannel blue);
void ConvertRow32Plain(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                       BitChannel green, BitChannel blue);

// Packed rows of 1-, 2- or 4-bit pixels, leftmost in the high bits, into one
// byte per pixel times `scale`. The table is built once per image: entry b
// holds the 8 / bits bytes that source byte b becomes.
struct ExpandTable {
    uint32_t bits;
    uint32_t scale;
    uint8_t bytes[256][8];
    // Rows go to a block too large for the cache: written past it. Built
    // false; FinishStreaming must follow the last row.
    bool stream;
};
void BuildExpandTable(ExpandTable* table, uint32_t bits, uint32_t scale);
// One row of `width` pixels; only the bytes that hold them are read.
void ExpandRow(const ExpandTable& table, const uint8_t* source, uint8_t* target, size_t width);
void ExpandRowPlain(const uint8_t* source, uint8_t* target, size_t width, uint32_t bits,
                    uint32_t scale);

// `bytes` from `source` to `target` past the cache, for blocks too large to
// stay in it (their lines are then not read before being written): the
// whole cache lines of the row, its partial ones at either end through the
// cache. The rows must not overlap; FinishStreaming must follow the last
// one.
void CopyRowStreaming(const uint8_t* source, uint8_t* target, size_t bytes);
// Orders the streamed stores before whatever follows.
void FinishStreaming();

// Asks for the cache lines of the `bytes` at `row`, to be written when
// `forWrite`, else read.
inline void PrefetchRow(const uint8_t* row, size_t bytes, bool forWrite) {
    for (size_t b = 0; b < bytes; b += tuning::kCacheLine) {
        if (forWrite)
            __builtin_prefetch(row + b, 1);
        else
            __builtin_prefetch(row + b, 0);
    }
}
