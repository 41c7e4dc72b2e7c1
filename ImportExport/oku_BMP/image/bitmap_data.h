// The in-memory image record: geometry, format code, pixel buffer,
// resolution and an embedded colour table.
#pragma once

#include <cstdint>

// One colour, red, green, blue in memory order; exactly three bytes.
// RgbTriple{} is black.
struct RgbTriple {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};
static_assert(sizeof(RgbTriple) == 3, "a colour table is a plain run of 3-byte triples");

// A colour table of fixed capacity, embedded in its record.
struct Palette {
    static constexpr uint32_t kCapacity = 256;

    uint32_t count;                 // entries in use, 0 to 256
    RgbTriple entries[kCapacity];

    // All entries black, count 0.
    void Clear();
    // The entry at `index` (below 256, not checked against count).
    RgbTriple& At(uint32_t index) { return entries[index]; }
    const RgbTriple& At(uint32_t index) const { return entries[index]; }
    // Stores at index count and counts it; only while count is below 256.
    void Append(RgbTriple color);
};

// Pixel format code. Only the named codes have a row layout; the others are
// known by their bit depth alone.
typedef int32_t PixelFormat;
constexpr PixelFormat FormatNone = -1;
constexpr PixelFormat FormatRGB = 3;      // 3 bytes per pixel: red, green, blue
constexpr PixelFormat FormatGray = 5;     // 1 byte per pixel: grey level
constexpr PixelFormat FormatBW = 6;       // 1 bit per pixel, MSB first, 1 = white
constexpr PixelFormat FormatIndexed = 8;  // 1 byte per pixel: palette index

// The image record. It is one flat block from ZeroAlloc, brought to its
// defaults by Init, filled once by Assign and freed by Destroy.
struct BitmapData {
    uint32_t width;
    uint32_t height;
    uint32_t stride;       // bytes from one row of pixels to the next
    PixelFormat format;
    uint8_t* pixels;       // height rows of stride bytes, top row first; owned
    uint32_t resolution;   // dots per inch
    Palette palette;       // used by FormatIndexed only
    uint32_t colorCount;   // colours recorded for an indexed image, else 0

    // Sets every field to its default: no image, format -1, 300 dpi.
    void Init();
    // Takes over `pixelBlock` (from ZeroAlloc) and the geometry. The palette
    // and colour count are kept only for FormatIndexed with a non-empty
    // palette. Only on an empty record: an earlier buffer is not freed.
    void Assign(uint8_t* pixelBlock, uint32_t newWidth, uint32_t newHeight, uint32_t newStride,
                uint32_t newResolution, PixelFormat newFormat, uint32_t newColorCount,
                const Palette* newPalette);
    // Frees the pixel buffer, if any, then the record's own block.
    static void Destroy(BitmapData* record);

    // Bit depth of the format code; 0 for codes without one.
    uint32_t BitsPerPixel() const;
    // stride - (bpp * width) / 8 + 1, in wrapping 32-bit arithmetic.
    uint32_t PaddingBytes() const;

    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    uint32_t Stride() const { return stride; }
    PixelFormat Format() const { return format; }
    const uint8_t* Pixels() const { return pixels; }
    uint32_t Resolution() const { return resolution; }
    uint32_t ColorCount() const { return colorCount; }
    const Palette& GetPalette() const { return palette; }
};
