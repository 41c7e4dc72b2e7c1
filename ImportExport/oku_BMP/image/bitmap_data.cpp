#include "image/bitmap_data.h"

#include <cstring>

#include "platform/platform.h"

void Palette::Clear() {
    count = 0;
    for (RgbTriple& entry : entries) entry = RgbTriple{};
}

void Palette::Append(RgbTriple color) {
    entries[count] = color;
    ++count;
}

void BitmapData::Init() {
    width = 0;
    height = 0;
    stride = 0;
    format = FormatNone;
    pixels = nullptr;
    resolution = 300;
    palette.Clear();
    colorCount = 0;
}

void BitmapData::Assign(uint8_t* pixelBlock, uint32_t newWidth, uint32_t newHeight,
                        uint32_t newStride, uint32_t newResolution, PixelFormat newFormat,
                        uint32_t newColorCount, const Palette* newPalette) {
    pixels = pixelBlock;
    width = newWidth;
    height = newHeight;
    stride = newStride;
    resolution = newResolution;
    format = newFormat;
    colorCount = 0;
    if (newFormat == FormatIndexed && newPalette != nullptr && newPalette->count != 0) {
        std::memcpy(&palette, newPalette, sizeof(Palette));
        colorCount = newColorCount;
    }
}

void BitmapData::Destroy(BitmapData* record) {
    if (record == nullptr) return;
    if (record->pixels != nullptr) ZeroFree(record->pixels);
    ZeroFree(record);
}

uint32_t BitmapData::BitsPerPixel() const {
    switch (format) {
        case 0: case 1: case 2: return 32;
        case 3: case 4: return 24;
        case 5: case 8: return 8;
        case 6: return 1;
        default: return 0;
    }
}

uint32_t BitmapData::PaddingBytes() const {
    const uint32_t pixelBytes = (BitsPerPixel() * width) / 8u;
    return stride - pixelBytes + 1u;
}
