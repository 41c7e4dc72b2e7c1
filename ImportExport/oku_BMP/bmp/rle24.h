// 24-bit run-length data of OS/2 version 2 files.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the `size` bytes at `data` (the RLE8 codes, every pixel stored as
// blue, green, red; absolute runs padded to an even byte count) into the
// zero-filled block of `rows` rows of `stride` bytes holding red, green,
// blue for `width` pixels (stride >= 3 x width). Stored row k lands in block
// row rows - 1 - k, or in row k when `topDown`. False when a code is cut off
// by the end of the data, a run or delta leaves the row or the image, or the
// data ends without an end-of-bitmap code before the last row is complete.
// Pixels that no code reaches stay 0.
bool DecodeRle24(const uint8_t* data, size_t size, uint32_t width, uint32_t rows, uint32_t stride,
                 uint8_t* block, bool topDown);
