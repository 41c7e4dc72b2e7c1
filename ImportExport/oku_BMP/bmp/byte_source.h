// The one way in for the reader's bytes. Every decoder reads through a
// ByteSource: a block buffer over a stdio stream, or bytes already in memory
// (`file` null; the tests make such sources).
//   - codes and short rows are taken from the buffer (no library call per
//     byte); a read of a buffer's length or more goes straight into its
//     place;
//   - a stream that can move (a regular file, a memory stream) fills the
//     whole buffer at each refill, so a file that fits arrives in one read;
//     of a larger file the first read brings only the head, as its rows go
//     past the buffer;
//     one that cannot (a pipe, a terminal) is asked only for the bytes
//     needed, since it may hold the rest back until it is answered;
//   - moves stay inside the buffer where they can; forward moves on a
//     stream that cannot seek are made by reading, so padding and gaps are
//     stepped over the same way on every stream. A move past the end
//     succeeds and the reads there fail, as on a file.
// The position is a 64-bit file offset on every build. Decoders ask the
// source for bytes, rows and what it can tell of the file, never for its
// fields: how the bytes arrive is the source's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bmp/tuning.h"
#include "platform/platform.h"

using tuning::kSourceBufferBytes;

struct ByteSource {
    FILE* file;           // null: every byte is in `bytes`
    uint8_t* buffer;      // the window's storage for a stream
    bool ownsBuffer;      // `buffer` came from the heap
    const uint8_t* bytes; // the window: file offsets [origin, origin + filled)
    size_t capacity;      // bytes the window can hold
    size_t filled;
    uint64_t origin;
    uint64_t at;          // the next byte is at origin + at; may lie past the window
    uint64_t streamAt;    // where the stream stands
    uint64_t length;      // of the whole file, when lengthKnown
    bool lengthKnown;
    bool regular;         // a regular file
    bool movable;         // the stream can seek
    bool readFailed;      // a read of the stream failed with an error
    int readError;        // errno of that failure
};

// A source over `file`, just opened (offsets count from its start). The
// file stays the caller's; CloseSource frees the buffer. Whether it is a
// regular file, and its length, are asked here once. False when the heap has
// no buffer for it (CloseSource is then still safe).
bool OpenStreamSource(ByteSource* source, FILE* file);
void CloseSource(ByteSource* source);

// File offset of the next byte.
inline uint64_t SourceOffset(const ByteSource* source) { return source->origin + source->at; }
// The length of the whole file into *length; false when the stream cannot
// tell it (a pipe).
bool SourceLength(const ByteSource* source, uint64_t* length);
// True when the first read failed as a folder's does: a folder that opened
// as a stream.
bool SourceIsFolder(const ByteSource* source);
// True when the source may fill its buffer beyond the bytes asked for: a
// stream that cannot move (a pipe, a terminal) is asked only for the bytes
// needed, since it may hold the rest back until it is answered.
bool SourceReadsAhead(const ByteSource* source);
// True when `count` bytes can be held in the buffer at once (SourceTake,
// SourceRow without a row of the caller's).
bool SourceHoldsAtOnce(const ByteSource* source, size_t count);

// Moves to `offset`; false only when a stream that cannot seek would have to
// go back before what it still holds.
bool SourceSeek(ByteSource* source, uint64_t offset);
// Moves `count` bytes forward; never fails (the reads past the end do).
inline void SourceSkip(ByteSource* source, uint64_t count) {
    source->at = count > UINT64_MAX - source->at ? UINT64_MAX : source->at + count;
}

// Exactly `count` bytes into `into`; false when they are not all there. A
// read of no bytes counts as failed, as fread of one empty item does.
bool SourceRead(ByteSource* source, void* into, size_t count);
// The next bytes into the pieces in order (a piece without bytes is stepped
// over); false when they are not all there. What the buffer holds is copied
// out of it; a regular file gives the rest straight from the system into
// place, in one call for many pieces.
bool SourceReadPieces(ByteSource* source, const ReadPiece* pieces, size_t count);
// Up to `count` bytes into `into`, fewer only where the source ends; gives
// how many.
size_t SourceReadUpTo(ByteSource* source, void* into, size_t count);
// The next `count` bytes inside the buffer, taken; null when the source ends
// first or they cannot be held there at once (more than `capacity`).
const uint8_t* SourceTake(ByteSource* source, size_t count);
// The next `count` bytes, taken: inside the buffer when it holds them at
// once (SourceHoldsAtOnce), else read into `own` (`count` bytes of the
// caller's). Null when they are not all there, or when `own` is null and
// they do not fit the buffer. A row of no bytes counts as not there.
const uint8_t* SourceRow(ByteSource* source, size_t count, uint8_t* own);

// Where rows read by SourceReadRows land: `rows` rows of `rowBytes`, each
// padded to 4 bytes in the file; the r-th row read goes to block row
// rows - 1 - r, or to row r when `topDown`.
struct RowTarget {
    uint8_t* block;
    uint32_t rowBytes;
    uint32_t rows;
    bool topDown;
};
// How SourceReadRows fetches rows: straight from the system into place,
// in groups through a stage past the buffer, or out of the buffer.
// RowFetchFor is the choice for a source over a regular file or not (the
// bench prints it).
enum class RowFetch { Direct, Staged, Buffered };
RowFetch RowFetchOf(const ByteSource* source, const RowTarget& target);
RowFetch RowFetchFor(bool regularFile, const RowTarget& target);
// The rows into place, the padding of each stepped over (the last row's may
// be missing). False on a short read; a row of no bytes counts as short.
bool SourceReadRows(ByteSource* source, const RowTarget& target);
// The rest of the source from its position, in one working block (WorkFree
// it) of *size bytes: a regular file's remaining length, known beforehand,
// or whatever another stream gives until it ends. Null when that exceeds 32
// bits or the memory is not there.
uint8_t* SourceReadRest(ByteSource* source, uint32_t* size);
// Up to `count` bytes from the position, not taken; *got says how many
// (fewer only at the end of the source).
const uint8_t* SourcePeek(ByteSource* source, size_t count, size_t* got);

// Every byte the buffer holds from the position, not taken, after a refill
// when it holds fewer than `count` (at most `capacity`); *got says how many,
// fewer than `count` only when the source ends first. For decoders that
// walk codes in place and take what they used with SourceSkip.
const uint8_t* SourceWindow(ByteSource* source, size_t count, size_t* got);

// The next byte, or -1 at the end.
int SourceByteRefill(ByteSource* source);
inline int SourceByte(ByteSource* source) {
    if (source->at < source->filled) return source->bytes[static_cast<size_t>(source->at++)];
    return SourceByteRefill(source);
}
