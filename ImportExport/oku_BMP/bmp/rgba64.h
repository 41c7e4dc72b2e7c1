// 64-bit pixels: four 16-bit channels, blue, green, red, alpha, each a signed
// fixed-point number with 13 fraction bits in linear light.
#pragma once

#include <cstddef>
#include <cstdint>

// Told after each converted row how many of `total` are done; false asks the
// conversion to stop there.
struct RowProgress {
    bool (*rowsDone)(void* context, uint32_t done, uint32_t total);
    void* context;
};

enum class Rgba64Result : int { Done = 0, Stopped = 1, Short = -1 };

// Converts `height` rows of width x 8 bytes at `data` (`size` bytes; rows in
// file order, bottom row first unless `topDown`) into the block of `height`
// rows of `stride` bytes (stride >= 3 x width): each colour channel clamped
// to 0..1, put through the sRGB transfer function and rounded to 8 bits;
// alpha is dropped. Short (nothing converted) when `size` is less than the
// rows need; Stopped when `progress` asked to stop.
Rgba64Result ConvertRgba64Rows(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                               uint32_t stride, uint8_t* block, bool topDown,
                               RowProgress progress);
