#include "inputs.h"

#include <cmath>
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

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

uint32_t Scale(uint32_t v, uint32_t range, uint32_t top) {
    return range <= 1 ? 0 : static_cast<uint32_t>(uint64_t{v} * top / (range - 1));
}

// --- blocks ---------------------------------------------------------------

// One 64 x 64 block in five is noise.
bool InNoise(uint32_t x, uint32_t y, uint32_t seed) { return Mix(x / 64u, y / 64u, seed) % 5u == 0; }

void BlocksRgbAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t seed,
                 uint8_t* rgb) {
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

uint8_t BlocksIndexAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t levels) {
    if (InNoise(x, y, levels)) return static_cast<uint8_t>(Mix(x, y, levels + 3) % levels);
    if (levels == 2) {
        const uint32_t tiles = Scale(x, width, 15) + Scale(y, height, 11);
        return static_cast<uint8_t>(tiles & 1u);
    }
    const uint32_t across = width == 0 ? 0 : static_cast<uint32_t>(uint64_t{x} * levels / width);
    const uint32_t down = height == 0 ? 0 : static_cast<uint32_t>(uint64_t{y} * levels / (2 * height));
    return static_cast<uint8_t>((across + down) % levels);
}

std::vector<uint32_t> BlocksPalette(uint32_t levels) {
    if (levels == 2) return {0x000000u, 0xFFFFFFu};
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t v = Scale(i, levels, 255);
        palette.push_back(v << 16 | (255 - v) << 8 | (v * 7 % 256));
    }
    return palette;
}

// --- photo ----------------------------------------------------------------

// Broad waves across and down, a slope, and noise of about +-7 per channel.
void FillPhoto(Picture& p, uint32_t seed) {
    const double pi2 = 6.283185307179586;
    const double phase = seed * 0.7;
    std::vector<double> ax(p.width), bx(p.width);
    for (uint32_t x = 0; x < p.width; ++x) {
        ax[x] = std::sin(pi2 * x / (0.8 * p.width + 1) + phase);
        bx[x] = std::cos(pi2 * x / (0.29 * p.width + 1) + 2 + phase);
    }
    for (uint32_t y = 0; y < p.height; ++y) {
        const double ay = std::cos(pi2 * y / (0.9 * p.height + 1) + phase);
        const double by = std::sin(pi2 * y / (0.37 * p.height + 1) + 1);
        const double down = p.height <= 1 ? 0 : static_cast<double>(y) / (p.height - 1);
        uint8_t* row = p.rgb.data() + size_t{y} * p.width * 3;
        for (uint32_t x = 0; x < p.width; ++x) {
            const double across = p.width <= 1 ? 0 : static_cast<double>(x) / (p.width - 1);
            const uint32_t h = Mix(x, y, seed + 11);
            const int n0 = static_cast<int>(h & 7u) + static_cast<int>(h >> 3 & 7u) - 7;
            const int n1 = static_cast<int>(h >> 6 & 7u) + static_cast<int>(h >> 9 & 7u) - 7;
            const int n2 = static_cast<int>(h >> 12 & 7u) + static_cast<int>(h >> 15 & 7u) - 7;
            row[3 * x] = Clamp(static_cast<int>(128 + 70 * ax[x] * ay + 30 * bx[x]) + n0);
            row[3 * x + 1] = Clamp(static_cast<int>(110 + 60 * by * bx[x] + 50 * across) + n1);
            row[3 * x + 2] = Clamp(static_cast<int>(90 + 90 * down - 40 * ax[x] * by) + n2);
        }
    }
}

// Floyd-Steinberg error diffusion of the photo to a colour cube of
// `levels` (256: 8 x 8 x 4, 16: 2 x 4 x 2) or to grey levels (4, 2).
Indexed DitherPhoto(const Picture& p, uint32_t levels) {
    const bool grey = levels <= 4;
    const int steps[3] = {grey ? static_cast<int>(levels) : levels == 256 ? 8 : 2,
                          grey ? 1 : levels == 256 ? 8 : 4, grey ? 1 : levels == 256 ? 4 : 2};
    Indexed out;
    out.width = p.width;
    out.height = p.height;
    out.index.resize(size_t{p.width} * p.height);
    const int channels = grey ? 1 : 3;
    // Errors of this row and the next, in 1/16 units, one pixel of margin.
    std::vector<int> now(size_t{p.width + 2} * 3), next(size_t{p.width + 2} * 3);
    for (uint32_t y = 0; y < p.height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        const uint8_t* src = p.rgb.data() + size_t{y} * p.width * 3;
        for (uint32_t x = 0; x < p.width; ++x) {
            int q[3] = {0, 0, 0};
            for (int c = 0; c < channels; ++c) {
                const int value = grey ? (src[3 * x] * 77 + src[3 * x + 1] * 150 + src[3 * x + 2] * 29) >> 8
                                       : src[3 * x + static_cast<uint32_t>(c)];
                const size_t at = (size_t{x} + 1) * 3 + static_cast<size_t>(c);
                const int wanted = value + now[at] / 16;
                const int top = steps[c] - 1;
                int level = (wanted * top + 127) / 255;
                level = level < 0 ? 0 : level > top ? top : level;
                q[c] = level;
                const int err = (wanted - level * 255 / top) * 16;
                now[at + 3] += err * 7 / 16;
                next[at - 3] += err * 3 / 16;
                next[at] += err * 5 / 16;
                next[at + 3] += err / 16;
            }
            out.index[size_t{y} * p.width + x] =
                static_cast<uint8_t>((q[0] * steps[1] + q[1]) * steps[2] + q[2]);
        }
        now.swap(next);
    }
    for (int r = 0; r < steps[0]; ++r)
        for (int g = 0; g < steps[1]; ++g)
            for (int b = 0; b < steps[2]; ++b) {
                const auto level = [](int v, int n) {
                    return n == 1 ? 0u : static_cast<uint32_t>(v * 255 / (n - 1));
                };
                const uint32_t rv = level(r, steps[0]);
                out.palette.push_back(grey ? rv * 0x010101u
                                           : rv << 16 | level(g, steps[1]) << 8 | level(b, steps[2]));
            }
    return out;
}

// --- screen ---------------------------------------------------------------

enum Ui : uint8_t {
    kDesktop, kWhite, kPanel, kRule, kBorder, kText, kTitle, kLink,
    kRed, kGreen, kYellow, kSelection, kOrange, kPurple, kTeal, kNavy,
};
const uint32_t kUiColours[16] = {
    0x3A6EA5u, 0xFFFFFFu, 0xF0F0F0u, 0xC8C8C8u, 0x787878u, 0x141414u, 0x0054A6u, 0x0066CCu,
    0xDC322Fu, 0x28A03Cu, 0xFAC828u, 0xCCE8FFu, 0xF08020u, 0x7030A0u, 0x108080u, 0x102050u,
};

struct Canvas {
    Indexed& image;
    void Fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t colour) {
        const int64_t w = image.width, h = image.height;
        x0 = x0 < 0 ? 0 : x0;
        y0 = y0 < 0 ? 0 : y0;
        x1 = x1 > w ? w : x1;
        y1 = y1 > h ? h : y1;
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x)
                image.index[static_cast<size_t>(y * w + x)] = colour;
    }
    void Frame(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t colour) {
        Fill(x0, y0, x1, y0 + 1, colour);
        Fill(x0, y1 - 1, x1, y1, colour);
        Fill(x0, y0, x0 + 1, y1, colour);
        Fill(x1 - 1, y0, x1, y1, colour);
    }
    // A 5 x 9 glyph of 1-pixel strokes chosen by `h`: stems, bars, a bowl.
    void Glyph(int64_t x, int64_t y, uint32_t h, uint8_t colour) {
        if (h & 1u) Fill(x, y + 1, x + 1, y + 9, colour);
        if (h & 2u) Fill(x + 4, y + 3, x + 5, y + 9, colour);
        if (h & 4u) Fill(x, y + 3, x + 5, y + 4, colour);
        if (h & 8u) Fill(x, y + 8, x + 5, y + 9, colour);
        if (h & 16u) Fill(x + 1, y + 5, x + 4, y + 6, colour);
        if ((h & 31u) == 0 || (h & 32u)) Fill(x + 2, y + 1, x + 3, y + 9, colour);
        if (h & 64u) Fill(x + 1, y + 9, x + 2, y + 11, colour);  // a descender
    }
};

void PaintWindow(Canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t seed) {
    c.Fill(x0, y0, x1, y1, kWhite);
    c.Fill(x0, y0, x1, y0 + 24, kTitle);
    for (int64_t x = x0 + 8, i = 0; x < x0 + 8 + 6 * 14 && x + 5 < x1 - 60; x += 6, ++i)
        c.Glyph(x, y0 + 6, Mix(static_cast<uint32_t>(i), seed, 5), kWhite);
    for (int b = 0; b < 3; ++b) c.Fill(x1 - 20 - 18 * b, y0 + 6, x1 - 8 - 18 * b, y0 + 18, b == 0 ? kRed : kPanel);
    c.Fill(x0, y0 + 24, x1, y0 + 56, kPanel);
    c.Fill(x0, y0 + 56, x1, y0 + 57, kRule);
    for (int64_t x = x0 + 6, i = 0; x + 22 < x1; x += 30, ++i) {
        const uint8_t colour = static_cast<uint8_t>(kRed + Mix(static_cast<uint32_t>(i), seed, 9) % 8u);
        c.Fill(x, y0 + 30, x + 22, y0 + 52, colour);
        c.Frame(x, y0 + 30, x + 22, y0 + 52, kBorder);
    }
    const uint32_t layout = Mix(seed, 1, 2) % 3u;
    int64_t top = y0 + 64;
    if (layout == 0) {
        // A table: a grid of 1-pixel rules with a word in every cell.
        const int64_t cellW = 96, cellH = 20;
        for (int64_t y = top; y + cellH < y1; y += cellH) {
            c.Fill(x0 + 4, y, x1 - 4, y + 1, kRule);
            for (int64_t x = x0 + 4; x + cellW < x1; x += cellW) {
                c.Fill(x, y, x + 1, y + cellH, kRule);
                const uint32_t len = 2 + Mix(static_cast<uint32_t>(x), static_cast<uint32_t>(y), seed) % 12u;
                for (uint32_t k = 0; k < len; ++k)
                    c.Glyph(x + 4 + 6 * k, y + 5, Mix(static_cast<uint32_t>(x) + k, static_cast<uint32_t>(y), seed), kText);
            }
        }
        return;
    }
    // Paragraphs: lines of words, some of them links, one selected line.
    const uint32_t selected = Mix(seed, 3, 4) % 20u;
    for (uint32_t line = 0; top + 16 < y1; ++line, top += 16) {
        if (line % 9u == 8u) continue;  // a blank line between paragraphs
        if (line == selected) c.Fill(x0 + 4, top - 2, x1 - 4, top + 14, kSelection);
        int64_t x = x0 + 10 + (layout == 2 ? 20 : 0);
        const int64_t end = x1 - 10 - static_cast<int64_t>(Mix(line, seed, 7) % 200u);
        for (uint32_t word = 0; x < end; ++word) {
            const uint32_t h = Mix(line, word, seed);
            const uint32_t len = 1 + h % 9u;
            const uint8_t colour = h % 13u == 0 ? kLink : kText;
            for (uint32_t k = 0; k < len && x + 5 < end; ++k, x += 6)
                c.Glyph(x, top, Mix(h, k, 17), colour);
            if (colour == kLink) c.Fill(x - 6 * static_cast<int64_t>(len), top + 11, x, top + 12, kLink);
            x += 6;
        }
    }
}

Indexed MakeScreen(uint32_t width, uint32_t height, uint32_t seed) {
    Indexed out;
    out.width = width;
    out.height = height;
    out.index.assign(size_t{width} * height, kDesktop);
    out.palette.assign(kUiColours, kUiColours + 16);
    Canvas c{out};
    // A task bar, then windows of typical sizes, overlapping, over the area.
    c.Fill(0, int64_t{height} - 40, width, height, kNavy);
    const uint64_t windows = 1 + uint64_t{width} * height / 400000u;
    for (uint32_t i = 0; i < windows; ++i) {
        const uint32_t h = Mix(i, seed, 21);
        const int64_t ww = 300 + h % 900u, wh = 200 + (h >> 10) % 700u;
        const int64_t x0 = static_cast<int64_t>(Mix(i, seed, 22) % (width + 100u)) - 100;
        const int64_t y0 = static_cast<int64_t>(Mix(i, seed, 23) % (height + 60u)) - 60;
        PaintWindow(c, x0, y0, x0 + ww, y0 + wh, h);
        c.Frame(x0 - 1, y0 - 1, x0 + ww + 1, y0 + wh + 1, kBorder);
    }
    return out;
}

int Luma(uint32_t c) {
    return static_cast<int>(((c >> 16 & 255u) * 77 + (c >> 8 & 255u) * 150 + (c & 255u) * 29) >> 8);
}

// --- files ----------------------------------------------------------------

struct Cache {
    Content content = Content::Blocks;
    uint32_t seed = 0;
    Picture picture;
    bool filled = false;
};
Cache cache;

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

const char* ContentName(Content content) {
    switch (content) {
        case Content::Blocks: return "blocks";
        case Content::Photo: return "photo";
        case Content::Screen: return "screen";
    }
    return "?";
}

const Picture& MakePicture(Content content, uint32_t width, uint32_t height, uint32_t seed) {
    if (cache.filled && cache.content == content && cache.seed == seed &&
        cache.picture.width == width && cache.picture.height == height)
        return cache.picture;
    Picture& p = cache.picture;
    p.width = width;
    p.height = height;
    p.rgb.assign(size_t{width} * height * 3, 0);
    switch (content) {
        case Content::Blocks:
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    BlocksRgbAt(x, y, width, height, seed, p.rgb.data() + (size_t{y} * width + x) * 3);
            break;
        case Content::Photo: FillPhoto(p, seed); break;
        case Content::Screen: {
            const Indexed screen = MakeScreen(width, height, seed);
            for (size_t i = 0; i < screen.index.size(); ++i) {
                const uint32_t c = screen.palette[screen.index[i]];
                p.rgb[3 * i] = static_cast<uint8_t>(c >> 16);
                p.rgb[3 * i + 1] = static_cast<uint8_t>(c >> 8);
                p.rgb[3 * i + 2] = static_cast<uint8_t>(c);
            }
            break;
        }
    }
    cache.content = content;
    cache.seed = seed;
    cache.filled = true;
    return p;
}

Indexed MakeIndexed(Content content, uint32_t width, uint32_t height, uint32_t levels,
                    uint32_t seed) {
    if (content == Content::Photo) return DitherPhoto(MakePicture(content, width, height, seed), levels);
    Indexed out;
    if (content == Content::Blocks) {
        out.width = width;
        out.height = height;
        out.index.resize(size_t{width} * height);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                out.index[size_t{y} * width + x] = BlocksIndexAt(x, y, width, height, levels);
        out.palette = BlocksPalette(levels);
        return out;
    }
    out = MakeScreen(width, height, seed);
    if (levels >= 16) {
        out.palette.resize(levels, 0);
        return out;
    }
    // Fewer levels: the nearest grey of the colour's brightness.
    uint8_t map[16];
    for (int i = 0; i < 16; ++i) {
        const int top = static_cast<int>(levels) - 1;
        map[i] = static_cast<uint8_t>((Luma(kUiColours[i]) * top + 127) / 255);
    }
    for (uint8_t& v : out.index) v = map[v];
    out.palette.clear();
    for (uint32_t i = 0; i < levels; ++i) out.palette.push_back(Scale(i, levels, 255) * 0x010101u);
    return out;
}

Bytes BuildFile(Kind kind, Content content, uint32_t width, uint32_t height, uint32_t seed) {
    Bytes data;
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
    const bool indexed = bits <= 8;
    Indexed pal;
    const Picture* picture = nullptr;
    if (indexed) pal = MakeIndexed(content, width, height, 1u << bits, seed);
    else picture = &MakePicture(content, width, height, seed);

    for (uint32_t k = 0; k < height; ++k) {
        const uint32_t y = topDown ? k : height - 1 - k;
        const size_t rowStart = data.size();
        const uint8_t* rgb = indexed ? nullptr : picture->rgb.data() + size_t{y} * width * 3;
        const uint8_t* index = indexed ? pal.index.data() + size_t{y} * width : nullptr;
        switch (kind) {
            case Kind::Rgb24:
            case Kind::Rgb24TopDown:
                for (uint32_t x = 0; x < width; ++x)
                    data.insert(data.end(), {rgb[3 * x + 2], rgb[3 * x + 1], rgb[3 * x]});
                Pad(data, rowStart);
                break;
            case Kind::Rgb32:
                for (uint32_t x = 0; x < width; ++x)
                    data.insert(data.end(), {rgb[3 * x + 2], rgb[3 * x + 1], rgb[3 * x], 0});
                break;
            case Kind::Rgb32Fields:
                for (uint32_t x = 0; x < width; ++x)
                    data.insert(data.end(), {rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2], 0});
                break;
            case Kind::Rgb16:
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t v = (uint32_t{rgb[3 * x]} >> 3) << 10 |
                                       (uint32_t{rgb[3 * x + 1]} >> 3) << 5 | uint32_t{rgb[3 * x + 2]} >> 3;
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
                    acc = acc << bits | index[x];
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
            case Kind::Rle4:
                RleRow(index, width, kind == Kind::Rle4, data);
                break;
        }
    }
    // The last row ends with the end of bitmap instead of an end of line.
    if ((kind == Kind::Rle8 || kind == Kind::Rle4) && !data.empty()) data.back() = 1;

    Bytes file;
    file.reserve(data.size() + 1024 + 4 * pal.palette.size());
    const int32_t storedHeight = topDown ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
    Header(file, width, storedHeight, bits, compression, pal.palette, withMasks ? masks : nullptr,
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
