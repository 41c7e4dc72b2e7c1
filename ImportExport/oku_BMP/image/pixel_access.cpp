#include "image/pixel_access.h"

#include <cstring>

namespace {

// The values are the byte offsets of the channels in an RGB pixel.
enum class Channel { Red = 0, Green = 1, Blue = 2 };

// Bytes that pixel x needs from the start of its row, as (offset, length);
// length 0 for formats without a row layout.
struct PixelSpan {
    uint64_t offset;
    uint64_t length;
};

PixelSpan SpanOf(PixelFormat format, uint64_t x) {
    switch (format) {
        case FormatRGB: return {3u * x, 3u};
        case FormatGray:
        case FormatIndexed: return {x, 1u};
        case FormatBW: return {x / 8u, 1u};
        default: return {0u, 0u};
    }
}

uint8_t Pick(RgbTriple color, Channel channel) {
    switch (channel) {
        case Channel::Red: return color.red;
        case Channel::Green: return color.green;
        default: return color.blue;
    }
}

const uint8_t* PixelBytes(const BitmapData& record, int64_t x, int64_t y) {
    const PixelSpan span = SpanOf(record.format, static_cast<uint64_t>(x));
    return record.pixels + static_cast<uint64_t>(y) * record.stride + span.offset;
}

uint8_t ChannelAt(const BitmapData& record, int64_t x, int64_t y, Channel channel) {
    // Formats without a row layout give black without their buffer being read.
    if (SpanOf(record.format, 0).length == 0) return 0;
    if (!IsInsideImage(record, x, y)) return 0;
    const uint8_t* at = PixelBytes(record, x, y);
    switch (record.format) {
        case FormatRGB: return at[static_cast<int>(channel)];
        case FormatGray: return at[0];
        case FormatBW: return static_cast<uint8_t>(255u * BitAt(record, x, y));
        default: return Pick(record.palette.At(at[0]), channel);
    }
}

}  // namespace

bool SameColor(RgbTriple a, RgbTriple b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

bool IsInsideImage(const BitmapData& record, int64_t x, int64_t y) {
    if (record.pixels == nullptr) return false;
    if (x < 0 || y < 0 || x >= int64_t{record.width} || y >= int64_t{record.height}) return false;
    // Records from the reader always pass this; it keeps a narrower stride
    // from sending a read into the next row or past the buffer.
    const PixelSpan span = SpanOf(record.format, static_cast<uint64_t>(x));
    return span.offset + span.length <= record.stride;
}

uint8_t BitAt(const BitmapData& record, int64_t x, int64_t y) {
    if (record.pixels == nullptr || x < 0 || y < 0 || x >= int64_t{record.width} ||
        y >= int64_t{record.height} || static_cast<uint64_t>(x) / 8u >= record.stride)
        return 0;
    const uint8_t byte =
        record.pixels[static_cast<uint64_t>(y) * record.stride + static_cast<uint64_t>(x) / 8u];
    return static_cast<uint8_t>((byte >> (7u - static_cast<unsigned>(x % 8))) & 1u);
}

uint8_t RedAt(const BitmapData& record, int64_t x, int64_t y) {
    return ChannelAt(record, x, y, Channel::Red);
}

uint8_t GreenAt(const BitmapData& record, int64_t x, int64_t y) {
    return ChannelAt(record, x, y, Channel::Green);
}

uint8_t BlueAt(const BitmapData& record, int64_t x, int64_t y) {
    return ChannelAt(record, x, y, Channel::Blue);
}

bool IsSameImage(const BitmapData& first, const BitmapData& second) {
    if (first.width != second.width || first.height != second.height ||
        first.stride != second.stride || first.resolution != second.resolution ||
        first.format != second.format)
        return false;
    // Only the first record's entries are looked at: a second table that is
    // longer but starts the same still matches.
    if (first.format == FormatIndexed && first.palette.count != 0) {
        const uint32_t entries =
            first.palette.count < Palette::kCapacity ? first.palette.count : Palette::kCapacity;
        for (uint32_t i = 0; i < entries; ++i)
            if (!SameColor(first.palette.At(i), second.palette.At(i))) return false;
    }
    const uint32_t bytes = second.stride * second.height;
    if (bytes == 0 || first.pixels == second.pixels) return true;
    if (first.pixels == nullptr || second.pixels == nullptr) return false;
    return std::memcmp(first.pixels, second.pixels, bytes) == 0;
}
