// 1-bit modified Huffman data (the one-dimensional code of fax machines) of
// OS/2 version 2 files.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the `size` bytes at `data`, read most significant bit first, into
// the zero-filled block of `rows` packed rows of `stride` bytes (stride >=
// (width + 7) / 8), leftmost pixel in the high bit. Each row is a white run
// and then black and white runs in turn, `width` pixels in all; white runs
// stay 0 bits (the colour table's first entry), black runs become 1 bits.
// Rows are separated by end-of-line codes (zero fill allowed before each);
// one may precede the first row, and whatever follows the last row is not
// read. Stored row k lands in block row rows - 1 - k, or in row k when
// `topDown`. False on a code that is in neither table, a row whose runs go
// past its width or end before it, a missing end of line, or data that ends
// before the last row does.
bool DecodeHuffman1D(const uint8_t* data, size_t size, uint32_t width, uint32_t rows,
                     uint32_t stride, uint8_t* block, bool topDown);

