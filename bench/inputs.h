// Deterministic benchmark inputs, stored as BMP files of every kind the
// reader takes, each cut from one of three pictures:
//  - blocks: gradients with one 64 x 64 block in five of noise, so that
//    run-length coding is neither trivial nor hopeless;
//  - photo: smooth gradients with sensor-like noise, quantised for the
//    palette kinds with error diffusion to a fixed colour cube (256 and 16
//    colours) or grey levels (4 and 2), which leaves short runs;
//  - screen: a desktop of overlapping windows in 16 flat colours, with
//    1-pixel borders, grid lines and rows of text-like strokes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inputs {

using Bytes = std::vector<uint8_t>;

enum class Content { Blocks, Photo, Screen };
const char* ContentName(Content content);

enum class Kind {
    Rgb24, Rgb24TopDown, Rgb32, Rgb32Fields, Rgb16, Pal8, Pal4, Pal2, Bw1, Rle8, Rle4,
};

// Red, green, blue rows, top row first.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgb;
};

// One palette index per byte, top row first; the palette as 0x00RRGGBB.
// With two levels the palette is black, white.
struct Indexed {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes index;
    std::vector<uint32_t> palette;
};

// The picture of `content`; `seed` varies the noise and the layout. The last
// picture made is kept, so asking again for it costs nothing.
const Picture& MakePicture(Content content, uint32_t width, uint32_t height, uint32_t seed);
// The picture of `content` with `levels` (2, 4, 16 or 256) colours.
Indexed MakeIndexed(Content content, uint32_t width, uint32_t height, uint32_t levels,
                    uint32_t seed);

// The file of `kind`, `width` x `height`, as bytes.
Bytes BuildFile(Kind kind, Content content, uint32_t width, uint32_t height, uint32_t seed);

bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace inputs
