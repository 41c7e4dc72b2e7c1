#include "bmp/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bmp/row_kernels.h"
#include "bmp/tuning.h"
#include "platform/platform.h"

namespace {

using tuning::kHeadBytes;

// Counts what a read of the stream brought; an error (not the end) is kept
// with its errno for the caller to tell a folder from a short file.
size_t ReadStream(ByteSource* s, void* into, size_t count) {
    const size_t got = std::fread(into, 1, count, s->file);
    s->streamAt += got;
    if (got < count && std::ferror(s->file) != 0 && !s->readFailed) {
        s->readFailed = true;
        s->readError = errno;
    }
    return got;
}

// Brings the stream to `offset`: a seek where it can move, else reading
// forward into the free part of the buffer.
bool MoveStreamTo(ByteSource* s, uint64_t offset) {
    if (s->streamAt == offset) return true;
    if (s->movable) {
        if (!SeekFileTo(s->file, offset)) return false;
        s->streamAt = offset;
        return true;
    }
    if (offset < s->streamAt || s->filled >= s->capacity) return false;
    uint8_t* scratch = s->buffer + s->filled;
    const size_t room = s->capacity - s->filled;
    while (s->streamAt < offset) {
        const uint64_t left = offset - s->streamAt;
        const size_t chunk = left < room ? static_cast<size_t>(left) : room;
        if (ReadStream(s, scratch, chunk) < chunk) return false;
    }
    return true;
}

// Makes the window hold the `need` bytes from the position (need <=
// capacity); false when the source ends first.
bool Fill(ByteSource* s, size_t need) {
    if (s->at <= s->filled && need <= s->filled - s->at) return true;
    if (s->file == nullptr) return false;
    const uint64_t position = SourceOffset(s);
    size_t keep = 0;
    if (s->at < s->filled) {
        keep = s->filled - static_cast<size_t>(s->at);
        std::memmove(s->buffer, s->buffer + static_cast<size_t>(s->at), keep);
    }
    s->origin = position;
    s->at = 0;
    s->filled = keep;
    if (!MoveStreamTo(s, position + keep)) return false;
    size_t want = s->movable ? s->capacity - keep : need - keep;
    // The first read of a large file brings the headers only: its rows then
    // go past the buffer into place instead of being copied out of it.
    if (position == 0 && keep == 0 && s->regular && s->length > s->capacity)
        want = std::max(need, kHeadBytes);
    // Not past a known end: the read that would only find the end is saved.
    const uint64_t next = position + keep;
    if (s->lengthKnown && s->length >= next && s->length - next < want &&
        s->length - next >= need - keep)
        want = static_cast<size_t>(s->length - next);
    s->filled += ReadStream(s, s->buffer + keep, want);
    return need <= s->filled;
}

}  // namespace

bool OpenStreamSource(ByteSource* s, FILE* file) {
    std::memset(s, 0, sizeof *s);
    s->file = file;
    s->regular = IsRegularFile(file, &s->length);
    s->lengthKnown = s->regular || FileLength(file, &s->length);
    s->movable = s->lengthKnown;
    // The buffer is the stream's only one: stdio's would copy every byte once
    // more. Streams that cannot move keep theirs, as they are read in small
    // pieces.
    if (s->regular) std::setvbuf(file, nullptr, _IONBF, 0);
    s->buffer = static_cast<uint8_t*>(std::malloc(kSourceBufferBytes));
    s->ownsBuffer = s->buffer != nullptr;
    s->capacity = s->ownsBuffer ? kSourceBufferBytes : 0;
    s->bytes = s->buffer;
    return s->ownsBuffer;
}

void CloseSource(ByteSource* s) {
    if (s->ownsBuffer) std::free(s->buffer);
    s->buffer = nullptr;
    s->ownsBuffer = false;
}

bool SourceLength(const ByteSource* s, uint64_t* length) {
    if (!s->lengthKnown) return false;
    *length = s->length;
    return true;
}

bool SourceIsFolder(const ByteSource* s) {
    return !s->regular && s->readFailed && s->readError == EISDIR;
}

bool SourceReadsAhead(const ByteSource* s) { return s->file == nullptr || s->movable; }

bool SourceHoldsAtOnce(const ByteSource* s, size_t count) { return count <= s->capacity; }

bool SourceSeek(ByteSource* s, uint64_t offset) {
    if (offset >= s->origin) {
        s->at = offset - s->origin;
        return true;
    }
    if (s->file == nullptr || !s->movable) return false;
    // Before the window: it starts again there at the next read.
    s->origin = offset;
    s->at = 0;
    s->filled = 0;
    return true;
}

bool SourceRead(ByteSource* s, void* into, size_t count) {
    if (count == 0) return false;
    uint8_t* out = static_cast<uint8_t*>(into);
    if (s->at < s->filled) {
        const size_t held = s->filled - static_cast<size_t>(s->at);
        const size_t take = count < held ? count : held;
        std::memcpy(out, s->bytes + static_cast<size_t>(s->at), take);
        s->at += take;
        out += take;
        count -= take;
        if (count == 0) return true;
    }
    if (s->file == nullptr) return false;
    if (count < s->capacity) {
        if (!Fill(s, count)) return false;
        std::memcpy(out, s->bytes, count);
        s->at = count;
        return true;
    }
    // Straight into place, past the buffer.
    const uint64_t position = SourceOffset(s);
    s->origin = position;
    s->at = 0;
    s->filled = 0;
    if (!MoveStreamTo(s, position)) return false;
    const size_t got = ReadStream(s, out, count);
    s->origin = position + got;
    return got == count;
}

bool SourceReadPieces(ByteSource* s, const ReadPiece* pieces, size_t count) {
    size_t i = 0;
    size_t into = 0;  // bytes of pieces[i] already placed
    while (i < count && s->at < s->filled) {
        const size_t held = s->filled - static_cast<size_t>(s->at);
        const size_t take = std::min(pieces[i].count - into, held);
        if (pieces[i].bytes != nullptr)
            std::memcpy(static_cast<uint8_t*>(pieces[i].bytes) + into,
                        s->bytes + static_cast<size_t>(s->at), take);
        s->at += take;
        into += take;
        if (into == pieces[i].count) {
            ++i;
            into = 0;
        }
    }
    if (i == count) return true;
    if (s->file == nullptr) return false;
    if (s->regular) {
        // Round the buffer, leaving the stream where it stands.
        const uint64_t position = SourceOffset(s);
        const uint8_t* head = static_cast<const uint8_t*>(pieces[i].bytes);
        const ReadPiece rest{head == nullptr ? nullptr : const_cast<uint8_t*>(head) + into,
                             pieces[i].count - into};
        uint64_t wanted = rest.count;
        for (size_t k = i + 1; k < count; ++k) wanted += pieces[k].count;
        uint64_t got = 0;
        uint64_t more = 0;
        if (ReadPiecesAt(s->file, position, &rest, 1, &got)) {
            if (got == rest.count && i + 1 < count)
                ReadPiecesAt(s->file, position + got, pieces + i + 1, count - i - 1, &more);
            s->origin = position + got + more;
            s->at = 0;
            s->filled = 0;
            return got + more == wanted;
        }
    }
    // Through the buffer, piece by piece.
    for (; i < count; ++i, into = 0) {
        uint8_t* bytes = static_cast<uint8_t*>(pieces[i].bytes);
        if (bytes != nullptr) {
            if (!SourceRead(s, bytes + into, pieces[i].count - into)) return false;
            continue;
        }
        uint8_t scratch[64];
        for (size_t left = pieces[i].count - into; left != 0;) {
            const size_t step = std::min(left, sizeof scratch);
            if (!SourceRead(s, scratch, step)) return false;
            left -= step;
        }
    }
    return true;
}

size_t SourceReadUpTo(ByteSource* s, void* into, size_t count) {
    uint8_t* out = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < count) {
        if (s->at < s->filled) {
            const size_t held = s->filled - static_cast<size_t>(s->at);
            const size_t take = count - done < held ? count - done : held;
            std::memcpy(out + done, s->bytes + static_cast<size_t>(s->at), take);
            s->at += take;
            done += take;
            continue;
        }
        if (s->file == nullptr) break;
        const size_t left = count - done;
        if (left >= s->capacity) {
            const uint64_t position = SourceOffset(s);
            s->origin = position;
            s->at = 0;
            s->filled = 0;
            if (!MoveStreamTo(s, position)) break;
            const size_t got = ReadStream(s, out + done, left);
            s->origin = position + got;
            done += got;
            break;
        }
        if (!Fill(s, left) && !(s->at < s->filled)) break;
    }
    return done;
}

const uint8_t* SourceTake(ByteSource* s, size_t count) {
    if (count == 0 || count > s->capacity || !Fill(s, count)) return nullptr;
    const uint8_t* bytes = s->bytes + static_cast<size_t>(s->at);
    s->at += count;
    return bytes;
}

const uint8_t* SourcePeek(ByteSource* s, size_t count, size_t* got) {
    if (count > s->capacity) count = s->capacity;
    Fill(s, count);
    const size_t held = s->at < s->filled ? s->filled - static_cast<size_t>(s->at) : 0;
    *got = count < held ? count : held;
    return s->bytes + (s->at < s->filled ? static_cast<size_t>(s->at) : s->filled);
}

const uint8_t* SourceWindow(ByteSource* s, size_t count, size_t* got) {
    if (count > s->capacity) count = s->capacity;
    Fill(s, count);
    const size_t held = s->at < s->filled ? s->filled - static_cast<size_t>(s->at) : 0;
    *got = held;
    return s->bytes + (s->at < s->filled ? static_cast<size_t>(s->at) : s->filled);
}

const uint8_t* SourceRow(ByteSource* s, size_t count, uint8_t* own) {
    if (count <= s->capacity) return SourceTake(s, count);
    return own != nullptr && SourceRead(s, own, count) ? own : nullptr;
}

int SourceByteRefill(ByteSource* s) {
    if (!Fill(s, 1)) return -1;
    return s->bytes[static_cast<size_t>(s->at++)];
}

namespace {

using tuning::kStageBytes;

// The padding that follows each row of `target` in the file.
uint32_t PaddingOf(const RowTarget& t) { return (4u - t.rowBytes % 4u) % 4u; }

// Where the r-th row read goes in the block.
uint8_t* RowAt(const RowTarget& t, uint32_t r) {
    return t.block + size_t{t.topDown ? r : t.rows - 1 - r} * t.rowBytes;
}

// Whether row k follows the last piece in the block, as it does in the
// file: it then lengthens that piece.
bool ExtendLastPiece(const RowTarget& t, uint32_t k, uint32_t skip, ReadPiece* pieces,
                     size_t used) {
    if (used == 0 || skip != 0) return false;
    ReadPiece& last = pieces[used - 1];
    if (static_cast<uint8_t*>(last.bytes) + last.count != RowAt(t, k)) return false;
    last.count += t.rowBytes;
    return true;
}

// The piece of row k, appended at pieces[*used] (room for two is left). A
// row's padding is read into bytes of a row that the file holds later,
// which that row then overwrites: one piece a row (12 % faster than a piece
// of its own for the padding). Only where that would reach outside the
// block is it stepped over apart; the last row's is left to the caller, as
// it may be missing.
void AddRowPiece(const RowTarget& t, uint32_t k, uint32_t skip, ReadPiece* pieces, size_t* used) {
    uint8_t* row = RowAt(t, k);
    ReadPiece piece{row, t.rowBytes};
    const bool lastRow = k + 1 == t.rows;
    if (skip != 0 && t.topDown && !lastRow) {
        piece.count += skip;  // into the start of the row below
    } else if (skip != 0 && !t.topDown && k != 0) {
        if (lastRow) {  // the top row: the padding before it apart
            pieces[(*used)++] = ReadPiece{nullptr, skip};
        } else {  // the padding before it, into the end of the row above
            piece.bytes = row - skip;
            piece.count += skip;
        }
    }
    pieces[(*used)++] = piece;
}

// From a regular file, the rows go from the system straight into place, past
// the buffer: one copy of each byte instead of two.
bool ReadRowsDirect(ByteSource* s, const RowTarget& t) {
    const uint32_t skip = PaddingOf(t);
    ReadPiece pieces[tuning::kPiecesPerCall];
    size_t used = 0;
    for (uint32_t k = 0; k < t.rows; ++k) {
        if (ExtendLastPiece(t, k, skip, pieces, used)) continue;
        if (used + 2 > tuning::kPiecesPerCall) {
            if (!SourceReadPieces(s, pieces, used)) return false;
            used = 0;
        }
        AddRowPiece(t, k, skip, pieces, &used);
    }
    if (!SourceReadPieces(s, pieces, used)) return false;
    SourceSkip(s, skip);
    return true;
}

// `n` rows from the stage into place from row k on: into a block of
// kStreamedCopyBytes and more past the cache, into a smaller one with the
// block's lines a few rows ahead asked for.
void PlaceStagedRows(const RowTarget& t, const uint8_t* stage, size_t padded, uint32_t k,
                     uint32_t n, bool streamed) {
    for (uint32_t i = 0; i < n; ++i, ++k) {
        if (streamed) {
            CopyRowStreaming(stage + i * padded, RowAt(t, k), t.rowBytes);
            continue;
        }
        if (k + tuning::kRowsAhead < t.rows)
            PrefetchRow(RowAt(t, k + tuning::kRowsAhead), t.rowBytes, true);
        std::memcpy(RowAt(t, k), stage + i * padded, t.rowBytes);
    }
}

// The rows read in groups into `stage` (kStageBytes), past the buffer, then
// copied into place.
bool ReadRowsStaged(ByteSource* s, const RowTarget& t, uint8_t* stage) {
    const uint32_t skip = PaddingOf(t);
    const size_t padded = size_t{t.rowBytes} + skip;
    const bool streamed = uint64_t{t.rowBytes} * t.rows >= tuning::kStreamedCopyBytes;
    const uint32_t groupRows = static_cast<uint32_t>(kStageBytes / padded);
    bool ok = true;
    for (uint32_t k = 0; k < t.rows && ok;) {
        const uint32_t n = groupRows < t.rows - k ? groupRows : t.rows - k;
        // The last row's padding may be missing: stepped over apart.
        const bool last = k + n == t.rows;
        ok = SourceRead(s, stage, size_t{n} * padded - (last ? skip : 0));
        if (!ok) break;
        PlaceStagedRows(t, stage, padded, k, n, streamed);
        k += n;
    }
    if (streamed) FinishStreaming();
    if (!ok) return false;
    SourceSkip(s, skip);
    return true;
}

// Rows copied out of the buffer window by window, while a window holds whole
// padded rows; the rest one by one (the last row's padding may be missing).
bool ReadRowsBuffered(ByteSource* s, const RowTarget& t) {
    const uint32_t skip = PaddingOf(t);
    const size_t padded = size_t{t.rowBytes} + skip;
    uint32_t k = 0;
    while (k < t.rows && t.rowBytes != 0 && padded <= s->capacity) {
        size_t got = 0;
        const uint8_t* window = SourceWindow(s, padded, &got);
        const size_t whole = got / padded;
        if (whole == 0) break;
        const uint32_t n = whole < t.rows - k ? static_cast<uint32_t>(whole) : t.rows - k;
        for (uint32_t i = 0; i < n; ++i, ++k)
            std::memcpy(RowAt(t, k), window + i * padded, t.rowBytes);
        SourceSkip(s, uint64_t{n} * padded);
    }
    for (; k < t.rows; ++k) {
        if (!SourceRead(s, RowAt(t, k), t.rowBytes)) return false;
        SourceSkip(s, skip);
    }
    return true;
}

}  // namespace

RowFetch RowFetchOf(const ByteSource* s, const RowTarget& t) {
    return RowFetchFor(s->file != nullptr && s->regular, t);
}

RowFetch RowFetchFor(bool regularFile, const RowTarget& t) {
    if (!regularFile || t.rowBytes == 0) return RowFetch::Buffered;
    const size_t padded = size_t{t.rowBytes} + PaddingOf(t);
    // Rows that follow each other in the block as in the file make one piece.
    if (t.topDown && PaddingOf(t) == 0) return RowFetch::Direct;
    const bool streamed = uint64_t{t.rowBytes} * t.rows >= tuning::kStreamedBlockBytes;
    const bool staged =
        padded * tuning::kStageRowsAtLeast <= kStageBytes &&
        (streamed ? t.rowBytes < tuning::kDirectRowFrom
                  : padded * tuning::kStageRowsCached <= kStageBytes) &&
        uint64_t{padded} * t.rows >= tuning::kStagesAtLeast * kStageBytes;
    if (staged) return RowFetch::Staged;
    return t.rowBytes >= tuning::kDirectRowFrom ? RowFetch::Direct : RowFetch::Buffered;
}

bool SourceReadRows(ByteSource* s, const RowTarget& t) {
    switch (RowFetchOf(s, t)) {
        case RowFetch::Direct: return ReadRowsDirect(s, t);
        case RowFetch::Staged: {
            uint8_t* stage = static_cast<uint8_t*>(WorkAlloc(kStageBytes));
            if (stage == nullptr) break;  // the buffer serves instead
            const bool ok = ReadRowsStaged(s, t, stage);
            WorkFree(stage);
            return ok;
        }
        case RowFetch::Buffered: break;
    }
    return ReadRowsBuffered(s, t);
}

uint8_t* SourceReadRest(ByteSource* s, uint32_t* size) {
    *size = 0;
    if (s->regular) {
        const uint64_t at = SourceOffset(s);
        const uint64_t rest = at < s->length ? s->length - at : 0;
        if (rest > UINT32_MAX) return nullptr;
        uint8_t* data = static_cast<uint8_t*>(WorkAlloc(rest == 0 ? 1 : static_cast<size_t>(rest)));
        if (data == nullptr) return nullptr;
        // A file that shrank since its length was taken gives what is left.
        *size = static_cast<uint32_t>(SourceReadUpTo(s, data, static_cast<size_t>(rest)));
        return data;
    }
    size_t capacity = tuning::kRestFirstBytes;
    size_t used = 0;
    uint8_t* data = static_cast<uint8_t*>(WorkAlloc(capacity));
    while (data != nullptr) {
        used += SourceReadUpTo(s, data + used, capacity - used);
        if (used < capacity) break;
        if (capacity > UINT32_MAX / 2u) {
            WorkFree(data);
            return nullptr;
        }
        uint8_t* larger = static_cast<uint8_t*>(WorkAlloc(capacity * 2u));
        if (larger != nullptr) std::memcpy(larger, data, used);
        WorkFree(data);
        data = larger;
        capacity *= 2u;
    }
    if (data != nullptr) *size = static_cast<uint32_t>(used);
    return data;
}
