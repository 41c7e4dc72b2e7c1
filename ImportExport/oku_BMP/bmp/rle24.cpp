// Codes, as in RLE8 with a pixel of three bytes:
//   n (1-255), blue, green, red       n copies of the pixel
//   0, 0                              end of line: next row, column 0
//   0, 1                              end of bitmap
//   0, 2, dx, dy                      move right dx columns and up dy rows
//   0, n (3-255), 3n bytes, [0]       n pixels as stored; a pad byte when 3n is odd
// Bounds: a run stores only when all of it lies in a row of the image; the
// position is kept in 64 bits, so that no count can wrap it.
#include "bmp/rle24.h"

#include "bmp/row_slice.h"

namespace {

enum Escape : uint8_t { kEndOfLine = 0, kEndOfBitmap = 1, kDelta = 2 };

struct Rle24Target {
    uint8_t* block;
    uint32_t width;
    uint32_t rows;
    uint32_t stride;
    bool topDown;

    // The place of `count` pixels from column x of stored row y; false when
    // any of them falls outside the image.
    bool Span(uint64_t x, uint64_t y, uint64_t count, uint8_t** at) const {
        if (x > width || count > width - x) return false;
        const RowSlice row = StoredRow(block, stride, rows, y, topDown);
        if (!row.Holds(3u * x, 3u * count)) return false;
        *at = row.bytes + 3u * x;
        return true;
    }
};

}  // namespace

bool DecodeRle24(const uint8_t* data, size_t size, uint32_t width, uint32_t rows, uint32_t stride,
                 uint8_t* block, bool topDown) {
    const Rle24Target target{block, width, rows, stride, topDown};
    uint64_t x = 0;
    uint64_t y = 0;
    size_t i = 0;
    for (;;) {
        if (i == size) {
            // Without an end-of-bitmap code the data must have reached the
            // end of the image; anything short of that is a cut-off file.
            return y >= rows || (y + 1u == rows && x == width);
        }
        const uint8_t count = data[i++];
        if (count != 0) {
            if (size - i < 3) return false;
            uint8_t* at = nullptr;
            if (!target.Span(x, y, count, &at)) return false;
            const uint8_t blue = data[i], green = data[i + 1], red = data[i + 2];
            i += 3;
            for (uint32_t k = 0; k < count; ++k, at += 3) {
                at[0] = red;
                at[1] = green;
                at[2] = blue;
            }
            x += count;
            continue;
        }
        if (i == size) return false;
        const uint8_t code = data[i++];
        switch (code) {
            case kEndOfLine: x = 0; ++y; break;
            case kEndOfBitmap: return true;
            case kDelta: {
                if (size - i < 2) return false;
                x += data[i];
                y += data[i + 1];
                i += 2;
                // Landing right at the row end or below the last row is
                // allowed: only a store there would be out of the image.
                if (x > width || y > rows) return false;
                break;
            }
            default: {
                const size_t bytes = size_t{3} * code;
                if (size - i < bytes) return false;
                uint8_t* at = nullptr;
                if (!target.Span(x, y, code, &at)) return false;
                for (size_t k = 0; k < bytes; k += 3, at += 3) {
                    at[0] = data[i + k + 2];
                    at[1] = data[i + k + 1];
                    at[2] = data[i + k];
                }
                i += bytes;
                // The pad byte may be missing at the very end of the data.
                if ((bytes & 1u) != 0 && i < size) ++i;
                x += code;
                break;
            }
        }
    }
}
