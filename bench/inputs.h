// Deterministic benchmark inputs: images with gradients and blocks of noise,
// so that run-length coding is neither trivial nor hopeless, stored as BMP
// files of every kind the reader takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inputs {

using Bytes = std::vector<uint8_t>;

// The picture every kind is cut from.
void RgbAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t seed, uint8_t rgb[3]);
// An index below `levels` (2, 4, 16 or 256) at (x, y).
uint8_t IndexAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t levels);

enum class Kind {
    Rgb24, Rgb24TopDown, Rgb32, Rgb32Fields, Rgb16, Pal8, Pal4, Pal2, Bw1, Rle8, Rle4,
};

// The file of `kind`, `width` x `height`, as bytes. `seed` varies the noise.
Bytes BuildFile(Kind kind, uint32_t width, uint32_t height, uint32_t seed);

// Colour tables, as 0x00RRGGBB.
std::vector<uint32_t> PaletteFor(uint32_t levels);

bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace inputs
