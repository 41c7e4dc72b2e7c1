// 64-bit pixels: four 16-bit channels, blue, green, red, alpha, each a signed
// fixed-point number with 13 fraction bits in linear light.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp/progress_sink.h"

// Converts `height` rows of width x 8 bytes at `data` (`size` bytes; rows in
// file order, bottom row first unless `topDown`) into the block of `height`
// rows of `stride` bytes (stride >= 3 x width): each colour channel clamped
// to 0..1, put through the sRGB transfer function and rounded to 8 bits;
// alpha is dropped. Sends "FromBMP" progress rising from 20 to 100 (reading
// the stored block was the first fifth of the work), and sets *cancelled
// when the sink said stop. False (nothing converted) when `size` is less
// than the rows need.
bool ConvertRgba64Rows(const ProgressSink& progress, const uint8_t* data, size_t size,
                       uint32_t width, uint32_t height, uint32_t stride, uint8_t* block,
                       bool topDown, bool* cancelled);
