// Layout: rows of width x 8 bytes, no padding (a row is a multiple of 4
// bytes); each pixel is blue, green, red, alpha, each a little-endian signed
// 16-bit value v standing for v / 8192. Bounds: the data must hold every row
// before any is read, and each row lands in its own block row of 3 x width
// bytes.
#include "bmp/rgba64.h"

#include <cmath>

#include "bmp/row_slice.h"

namespace {

constexpr int32_t kOne = 8192;

// 8-bit level of every value from 0 to 1.0; values outside clamp to its ends.
struct SrgbTable {
    uint8_t level[kOne + 1];
};

void BuildSrgbTable(SrgbTable* table) {
    for (int32_t v = 0; v <= kOne; ++v) {
        const double linear = static_cast<double>(v) / kOne;
        const double encoded = linear <= 0.0031308 ? 12.92 * linear
                                                   : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
        const double scaled = std::floor(encoded * 255.0 + 0.5);
        table->level[v] = static_cast<uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
    }
}

inline int32_t Channel(const uint8_t* p) {
    const int32_t raw = p[0] | p[1] << 8;
    return raw >= 0x8000 ? raw - 0x10000 : raw;
}

inline uint8_t Level(const SrgbTable& table, int32_t v) {
    return table.level[v < 0 ? 0 : v > kOne ? kOne : v];
}

}  // namespace

bool ConvertRgba64Rows(const ProgressSink& progress, const uint8_t* data, size_t size,
                       uint32_t width, uint32_t height, uint32_t stride, uint8_t* block,
                       bool topDown, bool* cancelled) {
    const uint64_t storedRow = uint64_t{width} * 8u;
    if (storedRow * height > size) return false;
    SrgbTable table;
    BuildSrgbTable(&table);
    ProgressThrottle throttle;
    for (uint32_t k = 0; k < height; ++k) {
        const uint8_t* source = data + static_cast<size_t>(k * storedRow);
        const RowSlice row = StoredRow(block, stride, height, k, topDown);
        if (!row.Holds(0, uint64_t{width} * 3u)) return false;
        uint8_t* target = row.bytes;
        for (uint32_t x = 0; x < width; ++x, source += 8, target += 3) {
            target[0] = Level(table, Channel(source + 4));
            target[1] = Level(table, Channel(source + 2));
            target[2] = Level(table, Channel(source));
        }
        const auto percent = static_cast<int32_t>(20u + (uint64_t{k} + 1u) * 80u / height);
        if (!throttle.Step(progress, "FromBMP", percent)) {
            *cancelled = true;
            return true;
        }
    }
    return true;
}
