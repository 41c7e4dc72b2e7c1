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
//   rows  uncompressed 1-, 2-, 4- or 8-bit rows of rowBytes + padding to 4
//         bytes from the file, into rows x rowBytes bytes, or expanded into
//         rows x width bytes.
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

    // RLE8: a byte lands only inside its own row of the image.
    bool Inside8(const RlePosition& at) const { return at.y < rows && at.x < rowLength; }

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

// Stores `count` copies of `value`, or the bytes of `run`, from column x of
// row y, dropping what lies past the row end. x is left to the caller.
void Store8(const RleBlock& block, const RlePosition& at, const uint8_t* run, uint32_t count,
            uint8_t value) {
    if (!block.Inside8(at)) return;
    const uint64_t room = block.rowLength - at.x;
    const size_t n = static_cast<size_t>(count < room ? count : room);
    uint8_t* target =
        block.bytes + block.RowOf(at.y) * block.rowLength + static_cast<size_t>(at.x);
    if (run != nullptr)
        std::memcpy(target, run, n);
    else
        std::memset(target, value, n);
}

// The codes both run-length streams share after an escape byte 0.
enum Escape : int { kEndOfLine = 0, kEndOfBitmap = 1, kDelta = 2 };

}  // namespace

namespace {

// The longest RLE8 code: an escape, an absolute run of 255 and its padding.
constexpr size_t kLongestRle8Code = 2 + 255 + 1;
// Bytes a window should hold before codes are walked in place.
constexpr size_t kRleWindow = 4096;

// The RLE8 codes walked in place in the source's buffer while it holds a
// whole code of any kind; the row being filled is kept at hand. Gives 1 at
// the end of the bitmap, 0 when the last codes remain (fewer bytes than the
// longest code: the source ends there). A stream that cannot move is left to
// the code-by-code loop, which asks it for no byte beyond the codes.
int DecodeRle8InPlace(ByteSource* source, const RleBlock& target, RlePosition* at) {
    if (source->file != nullptr && !source->movable) return 0;
    const uint32_t rowLength = target.rowLength;
    uint8_t* line = at->y < target.rows ? target.bytes + target.RowOf(at->y) * rowLength : nullptr;
    for (;;) {
        size_t got = 0;
        const uint8_t* const window = SourceWindow(source, kRleWindow, &got);
        if (got < kLongestRle8Code) return 0;
        const uint8_t* p = window;
        const uint8_t* const stop = window + (got - kLongestRle8Code + 1);
        while (p < stop) {
            const uint32_t count = p[0];
            const uint32_t code = p[1];
            if (count != 0) {
                // A run past the row end is cut there and x stays at the end.
                if (at->x < rowLength) {
                    const uint32_t x = static_cast<uint32_t>(at->x);
                    const uint32_t n = count < rowLength - x ? count : rowLength - x;
                    if (line != nullptr) std::memset(line + x, static_cast<int>(code), n);
                    at->x = x + n;
                }
                p += 2;
                continue;
            }
            if (code == kEndOfLine || code == kDelta) {
                if (code == kEndOfLine) {
                    at->x = 0;
                    ++at->y;
                    p += 2;
                } else {
                    at->x += p[2];
                    at->y += p[3];
                    p += 4;
                }
                line = at->y < target.rows ? target.bytes + target.RowOf(at->y) * rowLength
                                           : nullptr;
                continue;
            }
            if (code == kEndOfBitmap) {
                SourceSkip(source, static_cast<uint64_t>(p + 2 - window));
                return 1;
            }
            // Absolute run of `code` bytes, padded to an even length.
            if (line != nullptr && at->x < rowLength) {
                const uint64_t room = rowLength - at->x;
                std::memcpy(line + at->x, p + 2, static_cast<size_t>(code < room ? code : room));
            }
            at->x += code;
            p += 2 + code + (code & 1u);
        }
        SourceSkip(source, static_cast<uint64_t>(p - window));
    }
}

}  // namespace

bool DecodeRle8Rows(ByteSource* source, uint32_t rowLength, uint32_t rows, uint8_t* block,
                    bool topDown) {
    const RleBlock target{block, rowLength, rows, topDown};
    RlePosition at;
    if (DecodeRle8InPlace(source, target, &at) == 1) return true;
    // The last codes, each checked against the end of the source.
    uint8_t run[255];
    for (;;) {
        const int count = SourceByte(source);
        if (count < 0) return true;  // the stream ended between codes
        if (count != 0) {
            const int value = SourceByte(source);
            if (value < 0) return false;
            Store8(target, at, nullptr, static_cast<uint32_t>(count), static_cast<uint8_t>(value));
            // A run past the row end is cut there and x stays at the end.
            if (at.x < rowLength) {
                const uint64_t end = at.x + static_cast<uint64_t>(count);
                at.x = end < rowLength ? end : rowLength;
            }
            continue;
        }
        const int code = SourceByte(source);
        switch (code) {
            case -1: return false;
            case kEndOfLine: at.x = 0; ++at.y; break;
            case kEndOfBitmap: return true;
            case kDelta: {
                const int dx = SourceByte(source);
                if (dx < 0) return false;
                const int dy = SourceByte(source);
                if (dy < 0) return false;
                at.x += static_cast<uint64_t>(dx);
                at.y += static_cast<uint64_t>(dy);
                break;
            }
            default: {  // absolute run of `code` bytes, padded to an even length
                const size_t n = static_cast<size_t>(code);
                if (!SourceRead(source, run, n)) return false;
                Store8(target, at, run, static_cast<uint32_t>(n), 0);
                at.x += n;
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
            if (high == low)
                std::memset(line + j, static_cast<int>(high), stop - j);
            else
                for (; j < stop; ++j, ++i) line[j] = static_cast<uint8_t>((i & 1u) == 0 ? high : low);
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
            case kEndOfLine: at.x = 0; ++at.y; at.low = false; break;
            case kEndOfBitmap: return true;
            case kDelta: {
                const int dx = SourceByte(source);
                if (dx < 0) return false;
                const int dy = SourceByte(source);
                if (dy < 0) return false;
                const uint64_t pixel = 2u * at.x + (at.low ? 1u : 0u) + static_cast<uint64_t>(dx);
                at.x = pixel / 2u;
                at.low = (pixel & 1u) != 0;
                at.y += static_cast<uint64_t>(dy);
                break;
            }
            default: {  // absolute run of `code` pixels in (code + 1) / 2 bytes
                const size_t bytes = (static_cast<size_t>(code) + 1u) / 2u;
                if (!SourceRead(source, run, bytes)) return false;
                // The padding byte is not checked: a stream that ends there
                // ends between codes.
                if ((bytes & 1u) != 0) SourceSkip(source, 1);
                target->StoreAbsolute(&at, static_cast<uint32_t>(code), run);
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

bool ReadIndexedRows(ByteSource* source, uint32_t rowBytes, uint32_t rows, uint8_t* block,
                     bool topDown) {
    const uint32_t skip = (4u - rowBytes % 4u) % 4u;
    const size_t padded = size_t{rowBytes} + skip;
    // Where the row that comes r-th from the file goes in the block.
    const auto rowAt = [&](uint32_t r) {
        return block + size_t{topDown ? r : rows - 1 - r} * rowBytes;
    };
    uint32_t k = 0;
    // From a regular file the rows go from the system straight into place,
    // past the buffer: one copy of each byte instead of two. The system's
    // cost per piece outweighs the copy it saves for short rows (measured:
    // slower at 750 bytes, faster at 1,500), unless they follow each other
    // in the block as in the file and make one piece. A row's padding is
    // read into bytes of a row that the file holds later, which that row
    // then overwrites: one piece a row (12 % faster than a piece of its own
    // for the padding). Only where that would reach outside the block is it
    // stepped over apart, and the last row's, as it may be missing.
    constexpr uint32_t kDirectRowFrom = 1024;
    const bool onePiece = topDown && skip == 0;
    // Rows of a large regular file that are short, or middling in a block
    // the caches hold, are read in groups past the buffer and then copied
    // into place: into a block of kStreamedCopyBytes and more past the
    // cache, into a smaller one with the block's lines a few rows ahead
    // asked for. Each short row's ends share cache lines with its
    // neighbours', and copied one by one into memory that is not cached they
    // cost about twice one whole read (measured after other work has emptied
    // the caches). Longer rows of a large block go straight into place after
    // all: there the system's copy writes the block while it waits on the
    // file's pages, 10-17 % faster than staging.
    const uint64_t blockBytes = uint64_t{rowBytes} * rows;
    const bool streamed = blockBytes >= kStreamedBlockBytes;
    const bool streamedCopy = blockBytes >= kStreamedCopyBytes;
    constexpr size_t kStageBytes = size_t{128} << 10;
    const bool fromFile = source->file != nullptr && source->regular && rowBytes != 0;
    const bool staged = fromFile && padded * 2 <= kStageBytes &&
                        (streamed ? rowBytes < kDirectRowFrom : padded * 8 <= kStageBytes) &&
                        uint64_t{padded} * rows >= 2 * kStageBytes;
    if (fromFile && (onePiece || (!staged && rowBytes >= kDirectRowFrom))) {
        constexpr size_t kPieces = 1024;
        ReadPiece pieces[kPieces];
        size_t used = 0;
        for (; k < rows; ++k) {
            uint8_t* row = rowAt(k);
            // Rows that follow each other in the block and the file are one piece.
            if (used != 0 && skip == 0 && static_cast<uint8_t*>(pieces[used - 1].bytes) +
                                                  pieces[used - 1].count == row) {
                pieces[used - 1].count += rowBytes;
            } else {
                if (used + 2 > kPieces) {
                    if (!SourceReadPieces(source, pieces, used)) return false;
                    used = 0;
                }
                ReadPiece piece{row, rowBytes};
                const bool lastRow = k + 1 == rows;
                if (skip != 0 && topDown && !lastRow) {
                    piece.count += skip;  // into the start of the row below
                } else if (skip != 0 && !topDown && k != 0) {
                    if (lastRow) {  // the top row: the padding before it apart
                        pieces[used++] = ReadPiece{nullptr, skip};
                    } else {  // the padding before it, into the end of the row above
                        piece.bytes = row - skip;
                        piece.count += skip;
                    }
                }
                pieces[used++] = piece;
            }
        }
        if (!SourceReadPieces(source, pieces, used)) return false;
        SourceSkip(source, skip);
        return true;
    }
    uint8_t* stage = staged ? static_cast<uint8_t*>(WorkAlloc(kStageBytes)) : nullptr;
    if (stage != nullptr) {
        const uint32_t groupRows = static_cast<uint32_t>(kStageBytes / padded);
        bool ok = true;
        while (k < rows && ok) {
            const uint32_t n = groupRows < rows - k ? groupRows : rows - k;
            // The last row's padding may be missing: stepped over apart.
            const bool last = k + n == rows;
            ok = SourceRead(source, stage, size_t{n} * padded - (last ? skip : 0));
            if (!ok) break;
            if (streamedCopy) {
                for (uint32_t i = 0; i < n; ++i, ++k)
                    CopyRowStreaming(stage + i * padded, rowAt(k), rowBytes);
                continue;
            }
            for (uint32_t i = 0; i < n; ++i, ++k) {
                if (k + kRowsAhead < rows) PrefetchRow(rowAt(k + kRowsAhead), rowBytes, true);
                std::memcpy(rowAt(k), stage + i * padded, rowBytes);
            }
        }
        if (streamedCopy) FinishStreaming();
        WorkFree(stage);
        if (!ok) return false;
        SourceSkip(source, skip);
        return true;
    }
    // Rows copied out of the buffer window by window, while a window holds
    // whole padded rows; the rest one by one below (the last row's padding
    // may be missing).
    while (k < rows && rowBytes != 0 && padded <= source->capacity) {
        size_t got = 0;
        const uint8_t* window = SourceWindow(source, padded, &got);
        const size_t whole = got / padded;
        if (whole == 0) break;
        const uint32_t n = whole < rows - k ? static_cast<uint32_t>(whole) : rows - k;
        for (uint32_t i = 0; i < n; ++i, ++k)
            std::memcpy(rowAt(k), window + i * padded, rowBytes);
        SourceSkip(source, uint64_t{n} * padded);
    }
    for (; k < rows; ++k) {
        uint8_t* row = rowAt(k);
        if (!SourceRead(source, row, rowBytes)) return false;
        SourceSkip(source, skip);
    }
    return true;
}

bool ReadIndexedRowsExpanded(ByteSource* source, uint32_t rowBytes, uint32_t rows,
                             uint8_t* packed, bool topDown, uint32_t bits, uint32_t width,
                             uint8_t* expanded) {
    const uint32_t skip = (4u - rowBytes % 4u) % 4u;
    ExpandTable table;
    BuildExpandTable(&table, bits, 1);
    table.stream = uint64_t{width} * rows >= kStreamedBlockBytes;
    // Rows are expanded from the source's buffer; those longer than it are
    // gathered in a row of their own, or without one in the packed block's
    // first row.
    // A row of its own is had only up to a bound: a header may claim rows of
    // gigabytes in a file of a few bytes, and the packed block, already
    // had, takes a row of any length without asking for more.
    constexpr uint32_t kOwnRowAtMost = uint32_t{16} << 20;
    const bool fromBuffer = rowBytes <= source->capacity;
    uint8_t* staging = fromBuffer || rowBytes > kOwnRowAtMost
                           ? nullptr
                           : static_cast<uint8_t*>(std::malloc(rowBytes == 0 ? 1 : rowBytes));
    uint8_t* row = staging != nullptr ? staging : packed;
    bool ok = true;
    for (uint32_t k = 0; k < rows && ok; ++k) {
        const uint8_t* stored = fromBuffer ? SourceTake(source, rowBytes) : row;
        ok = fromBuffer ? stored != nullptr : SourceRead(source, row, rowBytes);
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
    const bool fromBuffer = rowLength <= source->capacity;
    ProgressThrottle throttle;
    bool ok = true;
    for (uint32_t i = 0; i < rows; ++i) {
        // A row length of 0 fails here too: a read of no bytes counts as failed.
        const uint8_t* stored = fromBuffer ? SourceTake(source, rowLength) : nullptr;
        if (stored == nullptr && (fromBuffer || !SourceRead(source, row, rowLength))) {
            ok = false;
            break;
        }
        if (stored == nullptr) stored = row;
        const uint32_t target = topDown ? i : rows - 1 - i;
        SwizzleBgrRow(stored, block + static_cast<size_t>(target) * rowLength, rowLength / 3u);
        SourceSkip(source, padding);
        const auto percent = static_cast<int32_t>(uint64_t{i} * 95u / rows);
        if (!throttle.Step(progress, kOperation, percent)) {
            if (cancelled != nullptr) *cancelled = true;
            break;
        }
    }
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
        if (rows->depth == 16)
            ConvertRow16(source, target, rows->width, rows->red, rows->green, rows->blue);
        else
            ConvertRow32(source, target, rows->width, rows->red, rows->green, rows->blue);
        // Reading the stored block counts as the first fifth of the work.
        const auto percent = static_cast<int32_t>(20u + (uint64_t{k} + 1u) * 80u / height);
        if (!rows->throttle.Step(progress, kOperation, percent)) return false;
    }
    return true;
}

}  // namespace

int ConvertBitfieldRows(const ProgressSink& progress, const uint8_t* stored, uint32_t redMask,
                        uint32_t greenMask, uint32_t blueMask, uint32_t depth, uint32_t stride,
                        uint32_t width, uint32_t height, uint8_t* block, bool topDown) {
    if (depth != 16 && depth != 32) return 0;
    BitfieldRows rows = StartBitfieldRows(redMask, greenMask, blueMask, depth, stride, width,
                                          height, topDown);
    rows.block = block;
    return ConvertStripe(progress, &rows, stored, 0, height) ? 0 : 1;
}

size_t BitfieldStripeBytes(uint32_t depth, uint32_t width, uint32_t height) {
    const uint64_t storedRow =
        depth == 16 ? (uint64_t{width} + 1u) / 2u * 4u : uint64_t{width} * 4u;
    const uint64_t rowsPerStripe =
        storedRow == 0 ? 1 : std::max<uint64_t>(1, kBitfieldStripeBytes / storedRow);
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
// pixel, multiplied by `scale`. Whole source bytes first, then the pixels of
// the last, partly used byte.
template <uint32_t Bits>
bool Expand(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, uint32_t scale) {
    uint32_t bytes = 0;
    if (!CheckedSize(width, rows, &bytes)) return false;
    uint8_t* expanded = static_cast<uint8_t*>(ZeroAlloc(bytes));
    if (expanded == nullptr) return false;
    ExpandTable table;
    BuildExpandTable(&table, Bits, scale);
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
    return Expand<1>(block, rowLength, width, rows, 1);
}
bool ExpandBits2To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, bool scale) {
    return Expand<2>(block, rowLength, width, rows, scale ? 85 : 1);
}
bool ExpandBits4To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows, bool scale) {
    return Expand<4>(block, rowLength, width, rows, scale ? 17 : 1);
}
