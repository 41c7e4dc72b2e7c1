// Row decoders. What each one reads and where it may write:
//   RLE8  codes of 1 to 4 bytes + absolute runs (padded to 2 bytes) from the
//         source; stores only at a column below rowLength on a row below rows.
//   RLE4  the same codes counted in 4-bit pixels; stores only at an offset
//         inside the rows x rowLength block (a column past the row end runs
//         on into the block row below); expanded, the same offsets, each
//         byte as the two pixels it expands to, those below the width kept.
//   24    rows of rowLength bytes (blue, green, red) + padding to 4 bytes
//         from the source, into rows x rowLength bytes of red, green, blue.
//   16/32 the stored block held whole: rows of ((width + 1) / 2) x 4 or
//         width x 4 bytes, little-endian pixels; writes width x 3 bytes of
//         each of height rows of stride bytes.
//   rows  uncompressed 1-, 2- or 4-bit rows of rowBytes + padding to 4
//         bytes from the file, expanded into rows x width bytes (packed or
//         8-bit rows as they are: SourceReadRows, byte_source.cpp).
//   1/2/4 packed rows of rowLength bytes into a new block of width x rows.
// Stored row k lands in block row rows - 1 - k, or in row k for a file
// stored top row first where the decoder is told so.
#include "bmp/decoders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bmp/row_kernels.h"
#include "bmp/sizes.h"
#include "bmp/byte_source.h"
#include "bmp/progress_sink.h"
#include "bmp/tuning.h"
#include "platform/platform.h"

namespace {

const char kOperation[] = "FromBMP";

// Position of a run-length decoder: y rows finished (row y is block row
// rows - 1 - y), x the byte column, and for RLE4 which half of byte x the
// next pixel takes. 64 bits: deltas and runs only ever add, at most 255 per
// code, so a stream cannot overflow them.
struct RlePosition {
    uint64_t x = 0;
    uint64_t y = 0;
    bool low = false;
};

// Pixel i of packed 4-bit pixels, leftmost in the high half.
inline uint32_t NibbleOf(const uint8_t* packed, uint32_t i) {
    const uint32_t byte = packed[i / 2u];
    return (i & 1u) == 0 ? byte >> 4 : byte & 0x0Fu;
}

// The block a run-length stream decodes into; every store goes through here.
// Stored row y is block row rows - 1 - y, or row y when the file is stored
// top row first: such a file is decoded straight into place, so that rows
// no code reaches are never touched.
struct RleBlock {
    uint8_t* bytes;
    uint32_t rowLength;
    uint32_t rows;
    bool topDown;

    // The block row of stored row y (below rows).
    size_t RowOf(uint64_t y) const {
        return static_cast<size_t>(topDown ? y : rows - 1u - y);
    }
    // Offset4's place, counted as a bottom-up block, where it lies in this one.
    uint64_t Placed(uint64_t place) const {
        if (!topDown) return place;
        const uint64_t row = place / rowLength;
        return (rows - 1u - row) * rowLength + (place - row * rowLength);
    }

    // RLE4: the offset (rows - 1 - y) x rowLength + x, taken as signed,
    // within the block. Computed without forming the (possibly huge)
    // signed product when y lies beyond the rows.
    bool Offset4(const RlePosition& at, uint64_t* offset) const {
        const uint64_t size = uint64_t{rows} * rowLength;
        if (size == 0) return false;
        uint64_t place;
        if (at.y < rows) {
            place = uint64_t{rows - 1 - static_cast<uint32_t>(at.y)} * rowLength + at.x;
        } else {
            const uint64_t back = at.y - (rows - 1u);  // rows below the block's start
            if (back > at.x / rowLength) return false;
            place = at.x - back * rowLength;
        }
        if (place >= size) return false;
        *offset = place;
        return true;
    }

    void Store4(RlePosition* at, uint32_t pixel) {
        uint64_t offset = 0;
        if (Offset4(*at, &offset)) {
            uint8_t& target = bytes[Placed(offset)];
            if (!at->low) {
                target = static_cast<uint8_t>(pixel << 4);
            } else {
                target = static_cast<uint8_t>(target | pixel);
                ++at->x;
            }
        }
        at->low = !at->low;
    }

    // A run of `n` pixels that stays within row y, stored a byte at a time
    // with the same result as n calls of Store4; false (nothing stored) when
    // the run leaves the row, which Store4 then handles pixel by pixel.
    template <typename Nibble>
    bool StoreRunInRow(RlePosition* at, uint32_t n, Nibble nibble) {
        const uint64_t end = 2u * at->x + (at->low ? 1u : 0u) + n;
        if (at->y >= rows || end > 2u * uint64_t{rowLength}) return false;
        uint8_t* p = bytes + RowOf(at->y) * rowLength + static_cast<size_t>(at->x);
        uint32_t i = 0;
        if (at->low && n != 0) {
            *p = static_cast<uint8_t>(*p | nibble(0));
            ++p;
            i = 1;
        }
        for (; i + 1 < n; i += 2) *p++ = static_cast<uint8_t>(nibble(i) << 4 | nibble(i + 1));
        if (i < n) *p = static_cast<uint8_t>(nibble(i) << 4);
        at->x = end / 2u;
        at->low = (end & 1u) != 0;
        return true;
    }

    // RLE4's two kinds of run: `n` pixels alternating the halves of `value`,
    // or the `n` pixels packed in `run`.
    void StoreRepeat(RlePosition* at, uint32_t n, uint32_t value) {
        const uint32_t pair[2] = {value >> 4, value & 0x0Fu};
        if (!StoreRunInRow(at, n, [&pair](uint32_t i) { return pair[i & 1u]; }))
            for (uint32_t i = 0; i < n; ++i) Store4(at, pair[i & 1u]);
    }
    void StoreAbsolute(RlePosition* at, uint32_t n, const uint8_t* run) {
        const auto nibble = [run](uint32_t i) { return NibbleOf(run, i); };
        if (!StoreRunInRow(at, n, nibble))
            for (uint32_t i = 0; i < n; ++i) Store4(at, nibble(i));
    }
};

// The codes both run-length streams share after an escape byte 0.
enum Escape : int { kEndOfLine = 0, kEndOfBitmap = 1, kDelta = 2 };

// The moves both streams share. RLE8 counts x in bytes and never sets `low`.
inline void EndOfLine(RlePosition* at) {
    at->x = 0;
    ++at->y;
    at->low = false;
}
inline void Delta8(RlePosition* at, uint32_t dx, uint32_t dy) {
    at->x += dx;
    at->y += dy;
}
// RLE4 counts dx in pixels, from the half that the next pixel takes.
inline void Delta4(RlePosition* at, uint32_t dx, uint32_t dy) {
    const uint64_t pixel = 2u * at->x + (at->low ? 1u : 0u) + dx;
    at->x = pixel / 2u;
    at->low = (pixel & 1u) != 0;
    at->y += dy;
}

// RLE8: the block row that codes at `at` store into; null past the rows.
inline uint8_t* Rle8Line(const RleBlock& block, const RlePosition& at) {
    return at.y < block.rows ? block.bytes + block.RowOf(at.y) * block.rowLength : nullptr;
}
// `count` copies of `value` from column x of `line`: a run past the row end
// is cut there, and x stays at the end.
inline void Rle8Repeat(uint8_t* line, uint32_t rowLength, RlePosition* at, uint32_t count,
                       uint8_t value) {
    if (at->x >= rowLength) return;
    const uint32_t x = static_cast<uint32_t>(at->x);
    const uint32_t n = count < rowLength - x ? count : rowLength - x;
    if (line != nullptr) std::memset(line + x, value, n);
    at->x = x + n;
}
// The `n` bytes of an absolute run from column x of `line`: what lies past
// the row end is dropped, and x moves on by all of them.
inline void Rle8Absolute(uint8_t* line, uint32_t rowLength, RlePosition* at, const uint8_t* run,
                         uint32_t n) {
    if (line != nullptr && at->x < rowLength) {
        const uint64_t room = rowLength - at->x;
        std::memcpy(line + at->x, run, static_cast<size_t>(n < room ? n : room));
    }
    at->x += n;
}

// The longest RLE8 code: an escape, an absolute run of 255 and its padding.
constexpr size_t kLongestRle8Code = 2 + 255 + 1;
// Short runs are stored as whole chunks of this many bytes where the row has
// room for them: a store of fixed size costs a few instructions, one of any
// size a call. A chunk puts bytes past its run, which the walk zeroes again
// (the block's fill) unless later runs cover them. An absolute run's chunks
// read at most 256 bytes after its escape, inside the longest code.
constexpr uint32_t kRle8Chunk = 32;

// The RLE8 codes from `p` on, walked in place until `stop` (past which a
// code may run beyond the window) or the end of the bitmap, which sets
// *ended. Gives where the walk stopped: after the last code taken.
const uint8_t* WalkRle8Codes(const RleBlock& target, RlePosition* at, const uint8_t* p,
                             const uint8_t* stop, bool* ended) {
    const uint32_t rowLength = target.rowLength;
    // Held in locals: the stores through `line` could otherwise alias them.
    RlePosition pos = *at;
    uint8_t* line = Rle8Line(target, pos);
    // Bytes [pos.x, dirty) of `line` lie past the last run, put there by its
    // chunks; zeroed before the walk leaves the row or skips over them.
    uint64_t dirty = 0;
    // A chunk fits where x + kRle8Chunk <= rowLength, that is x < room; 0
    // when there is no row to store into.
    const auto roomOf = [rowLength](const uint8_t* row) -> uint64_t {
        return row != nullptr && rowLength >= kRle8Chunk ? rowLength - kRle8Chunk + 1 : 0;
    };
    uint64_t room = roomOf(line);
    const auto clean = [&] {
        if (dirty > pos.x) std::memset(line + pos.x, 0, static_cast<size_t>(dirty - pos.x));
        dirty = 0;
    };
    while (p < stop) {
        const uint32_t count = p[0];
        const uint32_t code = p[1];
        if (count != 0) {
            const uint64_t x = pos.x;
            if (count <= kRle8Chunk && x < room) {
                std::memset(line + x, static_cast<int>(code), kRle8Chunk);
                pos.x = x + count;
                dirty = x + kRle8Chunk;
            } else {
                Rle8Repeat(line, rowLength, &pos, count, static_cast<uint8_t>(code));
            }
            p += 2;
        } else if (code > kDelta) {  // absolute run of `code` bytes, padded to an even length
            const uint64_t x = pos.x;
            const uint32_t chunked = (code + kRle8Chunk - 1) & ~(kRle8Chunk - 1);
            // x + chunked <= rowLength; never with room 0, as chunked >= kRle8Chunk.
            if (x + chunked < room + kRle8Chunk) {
                uint8_t* const out = line + x;
                const uint8_t* const run = p + 2;
                for (uint32_t i = 0; i < chunked; i += kRle8Chunk)
                    std::memcpy(out + i, run + i, kRle8Chunk);
                dirty = x + chunked;
                pos.x = x + code;
            } else {
                Rle8Absolute(line, rowLength, &pos, p + 2, code);
            }
            p += 2 + code + (code & 1u);
        } else if (code == kEndOfLine) {
            clean();
            EndOfLine(&pos);
            line = Rle8Line(target, pos);
            room = roomOf(line);
            p += 2;
        } else if (code == kDelta) {
            clean();
            Delta8(&pos, p[2], p[3]);
            line = Rle8Line(target, pos);
            room = roomOf(line);
            p += 4;
        } else {  // end of bitmap
            clean();
            *at = pos;
            *ended = true;
            return p + 2;
        }
    }
    clean();
    *at = pos;
    return p;
}

// The RLE8 codes walked in place in the source's buffer while it holds a
// whole code of any kind. Gives true at the end of the bitmap, false when
// the last codes remain (fewer bytes than the longest code: the source ends
// there). A source that does not read ahead is left to the code-by-code
// loop, which asks it for no byte beyond the codes.
bool DecodeRle8InPlace(ByteSource* source, const RleBlock& target, RlePosition* at) {
    if (!SourceReadsAhead(source)) return false;
    for (;;) {
        size_t got = 0;
        const uint8_t* const window = SourceWindow(source, tuning::kRleWindow, &got);
        if (got < kLongestRle8Code) return false;
        bool ended = false;
        const uint8_t* const end =
            WalkRle8Codes(target, at, window, window + (got - kLongestRle8Code + 1), &ended);
        SourceSkip(source, static_cast<uint64_t>(end - window));
        if (ended) return true;
    }
}

}  // namespace

bool DecodeRle8Rows(ByteSource* source, uint32_t rowLength, uint32_t rows, uint8_t* block,
                    bool topDown) {
    const RleBlock target{block, rowLength, rows, topDown};
    RlePosition at;
    if (DecodeRle8InPlace(source, target, &at)) return true;
    // The last codes, each checked against the end of the source.
    uint8_t run[255];
    for (;;) {
        const int count = SourceByte(source);
        if (count < 0) return true;  // the stream ended between codes
        if (count != 0) {
            const int value = SourceByte(source);
            if (value < 0) return false;
            Rle8Repeat(Rle8Line(target, at), rowLength, &at, static_cast<uint32_t>(count),
                       static_cast<uint8_t>(value));
            continue;
        }
        const int code = SourceByte(source);
        switch (code) {
            case -1: return false;
            case kEndOfLine: EndOfLine(&at); break;
            case kEndOfBitmap: return true;
            case kDelta: {
                const int dx = SourceByte(source);
                if (dx < 0) return false;
                const int dy = SourceByte(source);
                if (dy < 0) return false;
                Delta8(&at, static_cast<uint32_t>(dx), static_cast<uint32_t>(dy));
                break;
            }
            default: {  // absolute run of `code` bytes, padded to an even length
                const uint32_t n = static_cast<uint32_t>(code);
                if (!SourceRead(source, run, n)) return false;
                Rle8Absolute(Rle8Line(target, at), rowLength, &at, run, n);
                if ((n & 1u) != 0 && SourceByte(source) < 0) return false;
                break;
            }
        }
    }
}

namespace {

// RLE4 seen through the expansion that follows it: packed byte c of block
// row r is pixels 2c and 2c + 1 of row r of a block `width` pixels wide.
// Pixels at or past the width (the low half of the last byte of an odd
// width) are never shown, so their stores are dropped. A store into the high
// half clears the low half, as it does in the packed byte.
struct ExpandedRle4Block {
    RleBlock packed;  // the geometry of the packed block only; no bytes
    uint8_t* pixels;
    uint32_t width;
    ExpandTable table;  // 4 bits, unscaled

    void Store4(RlePosition* at, uint32_t pixel) {
        uint64_t offset = 0;
        if (packed.Offset4(*at, &offset)) {
            offset = packed.Placed(offset);
            const uint64_t row = offset / packed.rowLength;
            const uint64_t column = 2u * (offset - row * packed.rowLength);
            uint8_t* line = pixels + static_cast<size_t>(row) * width;
            if (!at->low) {
                if (column < width) line[column] = static_cast<uint8_t>(pixel);
                if (column + 1u < width) line[column + 1u] = 0;
            } else {
                if (column + 1u < width)
                    line[column + 1u] = static_cast<uint8_t>(line[column + 1u] | pixel);
                ++at->x;
            }
        }
        at->low = !at->low;
    }

    // Pixels [first, last) of row y, where a run that stays in its row
    // lands; false when the run leaves the row.
    struct Span {
        uint8_t* line;
        uint32_t first;
        uint32_t last;
    };
    bool SpanInRow(const RlePosition& at, uint32_t n, Span* span) const {
        const uint64_t start = 2u * at.x + (at.low ? 1u : 0u);
        const uint64_t end = start + n;
        if (at.y >= packed.rows || end > 2u * uint64_t{packed.rowLength}) return false;
        span->line = pixels + packed.RowOf(at.y) * width;
        // end <= 2 x rowLength <= width + 1: both fit the width's type.
        span->first = static_cast<uint32_t>(start);
        span->last = static_cast<uint32_t>(end);
        return true;
    }

    // After a span of at least one pixel: a run that ends on a high half
    // has cleared the low half beside it, and the position moves on.
    void EndSpan(RlePosition* at, const Span& span) const {
        if ((span.last & 1u) != 0 && span.last < width) span.line[span.last] = 0;
        at->x = span.last / 2u;
        at->low = (span.last & 1u) != 0;
    }

    void StoreRepeat(RlePosition* at, uint32_t n, uint32_t value) {
        const uint32_t high = value >> 4;
        const uint32_t low = value & 0x0Fu;
        if (n == 0) return;
        Span span{};
        if (!SpanInRow(*at, n, &span)) {
            for (uint32_t i = 0; i < n; ++i) Store4(at, (i & 1u) == 0 ? high : low);
            return;
        }
        uint8_t* line = span.line;
        uint32_t j = span.first;
        uint32_t i = 0;
        if (at->low) {  // the first pixel fills the low half of a byte begun before
            if (j < width) line[j] = static_cast<uint8_t>(line[j] | high);
            ++j;
            i = 1;
        }
        const uint32_t stop = span.last < width ? span.last : width;
        if (j < stop) {
            if (high == low) {
                std::memset(line + j, static_cast<int>(high), stop - j);
            } else {
                for (; j < stop; ++j, ++i)
                    line[j] = static_cast<uint8_t>((i & 1u) == 0 ? high : low);
            }
        }
        EndSpan(at, span);
    }

    void StoreAbsolute(RlePosition* at, uint32_t n, const uint8_t* run) {
        if (n == 0) return;
        Span span{};
        if (!SpanInRow(*at, n, &span)) {
            for (uint32_t i = 0; i < n; ++i) Store4(at, NibbleOf(run, i));
            return;
        }
        uint8_t* line = span.line;
        const uint32_t j = span.first;
        const uint32_t stop = span.last < width ? span.last : width;
        if (!at->low) {
            if (j < stop) ExpandRow(table, run, line + j, stop - j);
        } else {
            // The run's pixels start one place off their bytes' halves.
            uint8_t one[256];
            ExpandRow(table, run, one, n);
            if (j < width) line[j] = static_cast<uint8_t>(line[j] | one[0]);
            if (j + 1u < stop) std::memcpy(line + j + 1u, one + 1, stop - j - 1u);
        }
        EndSpan(at, span);
    }
};

// The RLE4 codes, into either kind of block.
template <typename Block>
bool DecodeRle4Stream(ByteSource* source, Block* target) {
    RlePosition at;
    uint8_t run[128];
    for (;;) {
        const int count = SourceByte(source);
        if (count < 0) return true;
        if (count != 0) {
            const int value = SourceByte(source);
            if (value < 0) return false;
            target->StoreRepeat(&at, static_cast<uint32_t>(count), static_cast<uint32_t>(value));
            continue;
        }
        const int code = SourceByte(source);
        switch (code) {
            case -1: return false;
            case kEndOfLine: EndOfLine(&at); break;
            case kEndOfBitmap: return true;
            case kDelta: {
                const int dx = SourceByte(source);
                if (dx < 0) return false;
                const int dy = SourceByte(source);
                if (dy < 0) return false;
                Delta4(&at, static_cast<uint32_t>(dx), static_cast<uint32_t>(dy));
                break;
            }
            default: {  // absolute run of `code` pixels in (code + 1) / 2 bytes
                const size_t bytes = (static_cast<size_t>(code) + 1u) / 2u;
                // Expanded from the source's buffer where it holds them.
                const uint8_t* pixels = SourceRow(source, bytes, run);
                if (pixels == nullptr) return false;
                // The padding byte is not checked: a stream that ends there
                // ends between codes.
                if ((bytes & 1u) != 0) SourceSkip(source, 1);
                target->StoreAbsolute(&at, static_cast<uint32_t>(code), pixels);
                break;
            }
        }
    }
}

}  // namespace

bool DecodeRle4Rows(ByteSource* source, uint32_t rowLength, uint32_t rows, uint8_t* block,
                    bool topDown) {
    RleBlock target{block, rowLength, rows, topDown};
    return DecodeRle4Stream(source, &target);
}

bool DecodeRle4RowsExpanded(ByteSource* source, uint32_t width, uint32_t rows, uint8_t* block,
                            bool topDown) {
    const uint32_t rowLength = width / 2u + (width & 1u);
    ExpandedRle4Block target{RleBlock{nullptr, rowLength, rows, topDown}, block, width, {}};
    BuildExpandTable(&target.table, 4, 1);
    return DecodeRle4Stream(source, &target);
}

bool ReadIndexedRowsExpanded(ByteSource* source, uint32_t rowBytes, uint32_t rows,
                             uint8_t* packed, bool topDown, uint32_t bits, uint32_t width,
                             uint8_t* expanded) {
    const uint32_t skip = (4u - rowBytes % 4u) % 4u;
    ExpandTable table;
    BuildExpandTable(&table, bits, 1);
    table.stream = uint64_t{width} * rows >= tuning::kStreamedBlockBytes;
    // Rows are expanded from the source's buffer; those longer than it are
    // gathered in a row of their own, or without one in the packed block's
    // first row.
    // A row of its own is had only up to a bound: a header may claim rows of
    // gigabytes in a file of a few bytes, and the packed block, already
    // had, takes a row of any length without asking for more.
    constexpr uint32_t kOwnRowAtMost = uint32_t{16} << 20;
    uint8_t* staging = SourceHoldsAtOnce(source, rowBytes) || rowBytes > kOwnRowAtMost
                           ? nullptr
                           : static_cast<uint8_t*>(std::malloc(rowBytes == 0 ? 1 : rowBytes));
    uint8_t* row = staging != nullptr ? staging : packed;
    bool ok = true;
    for (uint32_t k = 0; k < rows && ok; ++k) {
        const uint8_t* stored = SourceRow(source, rowBytes, row);
        ok = stored != nullptr;
        SourceSkip(source, skip);
        const uint32_t target = topDown ? k : rows - 1 - k;
        if (ok) ExpandRow(table, stored, expanded + static_cast<size_t>(target) * width, width);
    }
    if (table.stream) FinishStreaming();
    std::free(staging);
    return ok;
}

bool ReadRgb24Rows(const ProgressSink& progress, ByteSource* source, uint32_t rowLength,
                   uint32_t rows, uint8_t* block, bool* cancelled, bool topDown) {
    const uint32_t padding = (4u - rowLength % 4u) % 4u;
    // Rows are swizzled from the source's buffer; those longer than it are
    // gathered here first.
    uint8_t* row = static_cast<uint8_t*>(WorkAlloc(rowLength));
    if (row == nullptr) return false;
    ProgressThrottle throttle;
    // Into a block too large for the caches, past them.
    const bool streamed = uint64_t{rowLength} * rows >= tuning::kStreamedBlockBytes;
    bool ok = true;
    for (uint32_t i = 0; i < rows; ++i) {
        // A row length of 0 fails here too: a read of no bytes counts as failed.
        const uint8_t* stored = SourceRow(source, rowLength, row);
        if (stored == nullptr) {
            ok = false;
            break;
        }
        const uint32_t target = topDown ? i : rows - 1 - i;
        uint8_t* into = block + static_cast<size_t>(target) * rowLength;
        if (streamed)
            SwizzleBgrRowStreaming(stored, into, rowLength / 3u);
        else
            SwizzleBgrRow(stored, into, rowLength / 3u);
        SourceSkip(source, padding);
        const auto percent = static_cast<int32_t>(uint64_t{i} * 95u / rows);
        if (!throttle.Step(progress, kOperation, percent)) {
            if (cancelled != nullptr) *cancelled = true;
            break;
        }
    }
    if (streamed) FinishStreaming();
    WorkFree(row);
    return ok;
}

namespace {

// One channel of a bit-field pixel: the masked bits moved so that the mask's
// highest bit lands in bit 7, then the low 8 bits. A right and a left shift,
// one of them 0, so that the loops stay free of branches.
BitChannel ChannelOf(uint32_t mask) {
    BitChannel c{mask, 0, 0};
    if (mask == 0) return c;
    uint32_t top = 31;
    while ((mask >> top) == 0) --top;
    if (top >= 7)
        c.right = top - 7;
    else
        c.left = 7 - top;
    return c;
}

}  // namespace

namespace {

// The conversion of 16- or 32-bit rows, kept across the stripes of one image.
struct BitfieldRows {
    uint32_t depth;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
    bool topDown;
    // Into a block too large for the caches, past them (16-bit rows).
    bool streamed;
    size_t storedRow;
    BitChannel red, green, blue;
    ProgressThrottle throttle;
    uint8_t* block;
};

BitfieldRows StartBitfieldRows(uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                               uint32_t depth, uint32_t stride, uint32_t width, uint32_t height,
                               bool topDown) {
    // A 16-bit pixel has no bits above 15: mask bits there play no part.
    const uint32_t pixelBits = depth == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    BitfieldRows rows{};
    rows.depth = depth;
    rows.stride = stride;
    rows.width = width;
    rows.height = height;
    rows.topDown = topDown;
    rows.streamed = uint64_t{stride} * height >= tuning::kStreamedBlockBytes;
    rows.storedRow = depth == 16 ? (size_t{width} + 1u) / 2u * 4u : size_t{width} * 4u;
    rows.red = ChannelOf(redMask & pixelBits);
    rows.green = ChannelOf(greenMask & pixelBits);
    rows.blue = ChannelOf(blueMask & pixelBits);
    return rows;
}

// Stored rows [first, first + count), held at `stored`; false when the sink
// says stop.
bool ConvertStripe(const ProgressSink& progress, BitfieldRows* rows, const uint8_t* stored,
                   uint32_t first, uint32_t count) {
    const uint32_t height = rows->height;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = first + i;
        const uint8_t* source = stored + i * rows->storedRow;
        uint8_t* target =
            rows->block + static_cast<size_t>(rows->topDown ? k : height - 1 - k) * rows->stride;
        if (rows->depth == 16 && rows->streamed)
            ConvertRow16Streaming(source, target, rows->width, rows->red, rows->green,
                                  rows->blue);
        else if (rows->depth == 16)
            ConvertRow16(source, target, rows->width, rows->red, rows->green, rows->blue);
        else
            ConvertRow32(source, target, rows->width, rows->red, rows->green, rows->blue);
        // Reading the stored block counts as the first fifth of the work.
        const auto percent = static_cast<int32_t>(20u + (uint64_t{k} + 1u) * 80u / height);
        if (!rows->throttle.Step(progress, kOperation, percent)) {
            if (rows->streamed) FinishStreaming();
            return false;
        }
    }
    if (rows->streamed) FinishStreaming();
    return true;
}

}  // namespace

void ConvertBitfieldRows(const ProgressSink& progress, const uint8_t* stored, uint32_t redMask,
                         uint32_t greenMask, uint32_t blueMask, uint32_t depth, uint32_t stride,
                         uint32_t width, uint32_t height, uint8_t* block, bool topDown,
                         bool* cancelled) {
    if (depth != 16 && depth != 32) return;
    BitfieldRows rows = StartBitfieldRows(redMask, greenMask, blueMask, depth, stride, width,
                                          height, topDown);
    rows.block = block;
    if (!ConvertStripe(progress, &rows, stored, 0, height)) *cancelled = true;
}

size_t BitfieldStripeBytes(uint32_t depth, uint32_t width, uint32_t height) {
    const uint64_t storedRow =
        depth == 16 ? (uint64_t{width} + 1u) / 2u * 4u : uint64_t{width} * 4u;
    const uint64_t rowsPerStripe =
        storedRow == 0 ? 1 : std::max<uint64_t>(1, tuning::kBitfieldStripeBytes / storedRow);
    const uint64_t bytes = storedRow * std::min<uint64_t>(rowsPerStripe, height);
    // Callers have checked the whole stored block against 32 bits.
    return static_cast<size_t>(bytes == 0 ? 1 : bytes);
}

bool ReadBitfieldRows(const ProgressSink& progress, ByteSource* source, uint8_t* stripe,
                      size_t stripeBytes, uint32_t redMask, uint32_t greenMask,
                      uint32_t blueMask, uint32_t depth, uint32_t stride, uint32_t width,
                      uint32_t height, uint8_t* block, bool topDown, bool* cancelled) {
    BitfieldRows rows = StartBitfieldRows(redMask, greenMask, blueMask, depth, stride, width,
                                          height, topDown);
    rows.block = block;
    if (rows.storedRow == 0 || height == 0) return false;  // a read of no bytes fails
    const uint32_t perStripe = static_cast<uint32_t>(stripeBytes / rows.storedRow);
    for (uint32_t first = 0; first < height; first += perStripe) {
        const uint32_t count = std::min(perStripe, height - first);
        if (!SourceRead(source, stripe, count * rows.storedRow)) return false;
        if (!ConvertStripe(progress, &rows, stripe, first, count)) {
            *cancelled = true;
            return true;
        }
    }
    return true;
}

namespace {

// Packed rows of Bits-bit pixels, leftmost in the high bits, into one byte per
// pixel. Whole source bytes first, then the pixels of the last, partly used
// byte.
template <uint32_t Bits>
bool Expand(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    uint32_t bytes = 0;
    if (!CheckedSize(width, rows, &bytes)) return false;
    uint8_t* expanded = static_cast<uint8_t*>(ZeroAlloc(bytes));
    if (expanded == nullptr) return false;
    ExpandTable table;
    BuildExpandTable(&table, Bits, 1);
    // Rows without pixels have nothing to expand, however many a header
    // declares.
    const uint32_t filledRows = width == 0 ? 0 : rows;
    for (uint32_t r = 0; r < filledRows; ++r)
        ExpandRow(table, *block + static_cast<size_t>(r) * *rowLength,
                  expanded + static_cast<size_t>(r) * width, width);
    ZeroFree(*block);
    *block = expanded;
    *rowLength = width;
    return true;
}

}  // namespace

bool ExpandBits1To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    return Expand<1>(block, rowLength, width, rows);
}
bool ExpandBits2To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    return Expand<2>(block, rowLength, width, rows);
}
bool ExpandBits4To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows) {
    return Expand<4>(block, rowLength, width, rows);
}
