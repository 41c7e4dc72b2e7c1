// One row of a decoder's target block as a (pointer, length) pair: the coded
// decoders store only through it, so that no code in a stream, however
// hostile, can reach outside the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct RowSlice {
    uint8_t* bytes;
    size_t length;

    // False (nothing stored) unless all of [at, at + count) lies in the row.
    bool Holds(uint64_t at, uint64_t count) const { return at <= length && count <= length - at; }
    bool Fill(uint64_t at, uint64_t count, uint8_t value) const {
        if (!Holds(at, count)) return false;
        std::memset(bytes + at, value, static_cast<size_t>(count));
        return true;
    }
};

// Stored row `y` (counted in file order) of a block of `rows` rows of
// `stride` bytes: bottom-up files store the block's last row first. An
// empty slice for a row beyond the block.
inline RowSlice StoredRow(uint8_t* block, uint32_t stride, uint32_t rows, uint64_t y,
                          bool topDown) {
    if (y >= rows) return RowSlice{nullptr, 0};
    const uint32_t row = topDown ? static_cast<uint32_t>(y) : rows - 1u - static_cast<uint32_t>(y);
    return RowSlice{block + static_cast<size_t>(row) * stride, stride};
}
