// Placeholder decoders: every path that needs one fails cleanly until the
// real decoders land.
#include "bmp/decoders.h"

#include "bmp/sizes.h"
#include "platform/platform.h"

namespace {

// Packed rows of `bits`-bit pixels, leftmost in the high bits, into one byte
// per pixel, optionally multiplied by `scale`.
bool Expand(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, uint32_t bits,
            uint32_t scale) {
    uint32_t bytes = 0;
    if (!CheckedSize(width, rows, &bytes)) return false;
    uint8_t* expanded = static_cast<uint8_t*>(ZeroAlloc(bytes));
    if (expanded == nullptr) return false;
    const uint32_t perByte = 8u / bits;
    const uint32_t mask = (1u << bits) - 1u;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* source = *block + static_cast<size_t>(r) * *rowLength;
        uint8_t* target = expanded + static_cast<size_t>(r) * width;
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t shift = 8u - bits * (j % perByte + 1u);
            target[j] = static_cast<uint8_t>(((uint32_t{source[j / perByte]} >> shift) & mask) * scale);
        }
    }
    ZeroFree(*block);
    *block = expanded;
    *rowLength = width;
    return true;
}

}  // namespace

bool DecodeRle8Rows(FILE*, uint32_t, uint32_t, uint8_t*) { return false; }
bool DecodeRle4Rows(FILE*, uint32_t, uint32_t, uint8_t*) { return false; }
bool ReadRgb24Rows(lua_State*, FILE*, uint32_t, uint32_t, uint8_t*, bool*) { return false; }
int ConvertBitfieldRows(lua_State*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t, uint32_t, uint8_t*) {
    return 1;
}
bool ExpandBits1To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    return Expand(block, rowLength, width, rows, 1, 1);
}
bool ExpandBits2To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, bool scale) {
    return Expand(block, rowLength, width, rows, 2, scale ? 85 : 1);
}
bool ExpandBits4To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, bool scale) {
    return Expand(block, rowLength, width, rows, 4, scale ? 17 : 1);
}
