#include "inputs.h"

#include <cstdio>

namespace inputs {

namespace {

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// One 64 x 64 block in five is noise.
bool InNoise(uint32_t x, uint32_t y, uint32_t seed) { return Mix(x / 64u, y / 64u, seed) % 5u == 0; }

uint32_t Scale(uint32_t v, uint32_t range, uint32_t top) {
    return range <= 1 ? 0 : static_cast<uint32_t>(uint64_t{v} * top / (range - 1));
}

void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Pad(Bytes& out, size_t rowStart) {
    while ((out.size() - rowStart) % 4u != 0) out.push_back(0);
}

void Header(Bytes& out, uint32_t width, int32_t height, uint32_t bits, uint32_t compression,
            const std::vector<uint32_t>& palette, const uint32_t* masks, size_t dataBytes) {
    const uint32_t offBits =
        static_cast<uint32_t>(54 + (masks != nullptr ? 12 : 0) + 4 * palette.size());
    out.push_back('B');
    out.push_back('M');
    PutLe32(out, static_cast<uint32_t>(offBits + dataBytes));
    PutLe32(out, 0);
    PutLe32(out, offBits);
    PutLe32(out, 40);
    PutLe32(out, width);
    PutLe32(out, static_cast<uint32_t>(height));
    PutLe16(out, 1);
    PutLe16(out, bits);
    PutLe32(out, compression);
    PutLe32(out, static_cast<uint32_t>(dataBytes));
    PutLe32(out, 2835);
    PutLe32(out, 2835);
    PutLe32(out, static_cast<uint32_t>(palette.size()));
    PutLe32(out, 0);
    if (masks != nullptr)
        for (int i = 0; i < 3; ++i) PutLe32(out, masks[i]);
    for (uint32_t c : palette) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c >> 16));
        out.push_back(0);
    }
}

// Encoded runs of three or more, absolute runs between them, short leftovers
// as runs of one or two; an end of line after each row. `four`: 4-bit pixels
// (one value per byte of `row`), two to a byte of the stream.
void RleRow(const uint8_t* row, uint32_t n, bool four, Bytes& out) {
    uint32_t i = 0;
    while (i < n) {
        uint32_t run = 1;
        while (i + run < n && run < 255 && row[i + run] == row[i]) ++run;
        if (run >= 3 || n - i < 3) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(four ? static_cast<uint8_t>(row[i] << 4 | row[i]) : row[i]);
            i += run;
            continue;
        }
        uint32_t j = i;
        while (j < n && j - i < 255) {
            if (j + 2 < n && row[j] == row[j + 1] && row[j] == row[j + 2]) break;
            ++j;
        }
        const uint32_t len = j - i;
        if (len < 3) {
            for (uint32_t k = i; k < j; ++k) {
                out.push_back(1);
                out.push_back(four ? static_cast<uint8_t>(row[k] << 4) : row[k]);
            }
        } else {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(len));
            const uint32_t bytes = four ? (len + 1) / 2 : len;
            for (uint32_t b = 0; b < bytes; ++b) {
                if (!four) {
                    out.push_back(row[i + b]);
                    continue;
                }
                const uint8_t hi = row[i + 2 * b];
                const uint8_t lo = 2 * b + 1 < len ? row[i + 2 * b + 1] : 0;
                out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
            if (bytes % 2 != 0) out.push_back(0);
        }
        i = j;
    }
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

void RgbAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t seed, uint8_t rgb[3]) {
    if (InNoise(x, y, seed)) {
        const uint32_t h = Mix(x, y, seed + 1);
        rgb[0] = static_cast<uint8_t>(h);
        rgb[1] = static_cast<uint8_t>(h >> 8);
        rgb[2] = static_cast<uint8_t>(h >> 16);
        return;
    }
    rgb[0] = static_cast<uint8_t>(Scale(x, width, 255));
    rgb[1] = static_cast<uint8_t>(Scale(y, height, 255));
    rgb[2] = static_cast<uint8_t>(Scale(x + y + seed, width + height + seed, 255));
}

uint8_t IndexAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t levels) {
    if (InNoise(x, y, levels)) return static_cast<uint8_t>(Mix(x, y, levels + 3) % levels);
    if (levels == 2) {
        const uint32_t tiles = Scale(x, width, 15) + Scale(y, height, 11);
        return static_cast<uint8_t>(tiles & 1u);
    }
    const uint32_t across = width == 0 ? 0 : static_cast<uint32_t>(uint64_t{x} * levels / width);
    const uint32_t down = height == 0 ? 0 : static_cast<uint32_t>(uint64_t{y} * levels / (2 * height));
    return static_cast<uint8_t>((across + down) % levels);
}

std::vector<uint32_t> PaletteFor(uint32_t levels) {
    std::vector<uint32_t> palette;
    if (levels == 2) return {0x000000u, 0xFFFFFFu};
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t v = Scale(i, levels, 255);
        palette.push_back(v << 16 | (255 - v) << 8 | (v * 7 % 256));
    }
    return palette;
}

Bytes BuildFile(Kind kind, uint32_t width, uint32_t height, uint32_t seed) {
    Bytes data;
    std::vector<uint32_t> palette;
    uint32_t bits = 24, compression = 0;
    uint32_t masks[3] = {0, 0, 0};
    bool withMasks = false;
    switch (kind) {
        case Kind::Rgb24: case Kind::Rgb24TopDown: break;
        case Kind::Rgb32: bits = 32; break;
        case Kind::Rgb32Fields:
            // Red in the low byte: a layout the plain path does not cover.
            bits = 32;
            compression = 3;
            withMasks = true;
            masks[0] = 0x000000FFu; masks[1] = 0x0000FF00u; masks[2] = 0x00FF0000u;
            break;
        case Kind::Rgb16: bits = 16; break;
        case Kind::Pal8: bits = 8; break;
        case Kind::Pal4: bits = 4; break;
        case Kind::Pal2: bits = 2; break;
        case Kind::Bw1: bits = 1; break;
        case Kind::Rle8: bits = 8; compression = 1; break;
        case Kind::Rle4: bits = 4; compression = 2; break;
    }
    const bool topDown = kind == Kind::Rgb24TopDown;
    uint8_t rgb[3];
    std::vector<uint8_t> indices(width);

    for (uint32_t k = 0; k < height; ++k) {
        const uint32_t y = topDown ? k : height - 1 - k;
        const size_t rowStart = data.size();
        switch (kind) {
            case Kind::Rgb24:
            case Kind::Rgb24TopDown:
                for (uint32_t x = 0; x < width; ++x) {
                    RgbAt(x, y, width, height, seed, rgb);
                    data.insert(data.end(), {rgb[2], rgb[1], rgb[0]});
                }
                Pad(data, rowStart);
                break;
            case Kind::Rgb32:
                for (uint32_t x = 0; x < width; ++x) {
                    RgbAt(x, y, width, height, seed, rgb);
                    data.insert(data.end(), {rgb[2], rgb[1], rgb[0], 0});
                }
                break;
            case Kind::Rgb32Fields:
                for (uint32_t x = 0; x < width; ++x) {
                    RgbAt(x, y, width, height, seed, rgb);
                    data.insert(data.end(), {rgb[0], rgb[1], rgb[2], 0});
                }
                break;
            case Kind::Rgb16:
                for (uint32_t x = 0; x < width; ++x) {
                    RgbAt(x, y, width, height, seed, rgb);
                    const uint32_t v = (uint32_t{rgb[0]} >> 3) << 10 | (uint32_t{rgb[1]} >> 3) << 5 |
                                       uint32_t{rgb[2]} >> 3;
                    PutLe16(data, v);
                }
                Pad(data, rowStart);
                break;
            case Kind::Pal8:
            case Kind::Pal4:
            case Kind::Pal2:
            case Kind::Bw1: {
                const uint32_t perByte = 8 / bits;
                uint32_t acc = 0, filled = 0;
                for (uint32_t x = 0; x < width; ++x) {
                    acc = acc << bits | IndexAt(x, y, width, height, 1u << bits);
                    if (++filled == perByte) {
                        data.push_back(static_cast<uint8_t>(acc));
                        acc = 0;
                        filled = 0;
                    }
                }
                if (filled != 0) data.push_back(static_cast<uint8_t>(acc << (bits * (perByte - filled))));
                Pad(data, rowStart);
                break;
            }
            case Kind::Rle8:
            case Kind::Rle4: {
                const bool eight = kind == Kind::Rle8;
                for (uint32_t x = 0; x < width; ++x) indices[x] = IndexAt(x, y, width, height, 1u << bits);
                if (eight)
                    RleRow(indices.data(), width, false, data);
                else
                    RleRow(indices.data(), width, true, data);
                break;
            }
        }
    }
    // The last row ends with the end of bitmap instead of an end of line.
    if ((kind == Kind::Rle8 || kind == Kind::Rle4) && !data.empty()) data.back() = 1;
    if (bits <= 8) palette = PaletteFor(1u << bits);

    Bytes file;
    file.reserve(data.size() + 1024 + 4 * palette.size());
    const int32_t storedHeight = topDown ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
    Header(file, width, storedHeight, bits, compression, palette, withMasks ? masks : nullptr,
           data.size());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    return std::fclose(file) == 0 && ok;
}

}  // namespace inputs
