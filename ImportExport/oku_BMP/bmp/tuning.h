// Every figure the codec's speed rests on, each named once beside why it
// exists and what it was measured as. They were measured on one machine
// (a shared virtual machine, its memory handed back to the host when freed);
// on another, measure them again with the bench (`oku_bench --thresholds
// WxH` prints what each would choose for an image of that size) and change
// them here. None of them changes a byte the reader or the writer gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuning {

// --- The machine ----------------------------------------------------------

// Bytes of a cache line. Streamed stores are made of whole lines only: a
// line that streamed stores fill only in part goes out to memory half
// empty, which costs many times a cached write (measured: 973-byte rows of
// an 8 MiB block copied 2.4-3 times slower when streamed from 16-byte
// boundaries).
constexpr size_t kCacheLine = 64;
// Bytes of a page of memory and of the file cache. Blocks copied to or from
// the system are placed at the same offset within a page as their file
// bytes: the copy between equally aligned pages runs up to several times
// faster than across them, on some processors.
constexpr size_t kPage = 4096;

// --- Reading: the byte source ----------------------------------------------

// Bytes of the buffer a stream source takes: rows are read through it, and
// it is small enough for the heap to hand out again at once, file after file.
constexpr size_t kSourceBufferBytes = size_t{64} << 10;
// What the first read of a file larger than the buffer asks for: enough for
// the headers and colour table of any common file. Its rows then go past the
// buffer into place instead of being copied out of it.
constexpr size_t kHeadBytes = size_t{4} << 10;
// The first block for the rest of a stream that cannot tell its length
// (held whole for the coded OS/2 kinds); it doubles until the stream ends.
constexpr size_t kRestFirstBytes = size_t{64} << 10;

// --- Reading: uncompressed rows of a regular file ---------------------------

// Rows of this many bytes and more go from the system straight into place,
// past the buffer: one copy of each byte instead of two. The system's cost
// per piece outweighs the copy it saves for shorter rows (measured: slower
// at 750 bytes, faster at 1,500), unless they follow each other in the block
// as in the file and make one piece. On Windows every piece is a call of
// its own, which costs more than the copy of a row it saves (under Wine a
// 6000 x 4000 8-bit read: 4.2-4.5 ms a row a call, 1.9-2.0 ms staged), so
// there rows go into place only as one piece.
#if defined(_WIN32)
constexpr uint32_t kDirectRowFrom = UINT32_MAX;
#else
constexpr uint32_t kDirectRowFrom = 1024;
#endif
// Pieces handed to the system in one call.
constexpr size_t kPiecesPerCall = 1024;
// Rows that are short, or middling in a block the caches hold, are read in
// groups into a stage of this size past the buffer and then copied into
// place. Each short row's ends share cache lines with its neighbours', and
// copied one by one into memory that is not cached they cost about twice
// one whole read (measured after other work has emptied the caches). A
// stage the core's own cache holds serves Windows best too (under Wine,
// against a stage of 1 MiB: a 6000 x 4000 1-bit read 0.53 ms against 1.1,
// 8-bit 2.0 against 2.6).
constexpr size_t kStageBytes = size_t{128} << 10;
// A stage holds at least this many padded rows, and for a block that is not
// streamed (below kStreamedBlockBytes) at least kStageRowsCached: longer rows
// of a large block go straight into place after all, where the system's copy
// writes the block while it waits on the file's pages (10-17 % faster than
// staging).
constexpr size_t kStageRowsAtLeast = 2;
constexpr size_t kStageRowsCached = 8;
// Files whose rows would fill fewer stages than this are not staged.
constexpr uint64_t kStagesAtLeast = 2;

// --- Reading: the decoders ----------------------------------------------

// Bytes a window of the source should hold before RLE8 codes are walked in
// place in it rather than taken code by code.
constexpr size_t kRleWindow = 4096;
// 16- and 32-bit rows of a file that tells its length are read and converted
// a stripe of about this many bytes at a time, so that the stripe stays in
// the cache and the stored data is never held whole.
constexpr size_t kBitfieldStripeBytes = size_t{256} << 10;

// --- Rows into large blocks (reading and writing) --------------------------

// Blocks of this size and more, too large for the caches, are written past
// them (expanded 2- and 4-bit pixels, swizzled 24-bit ones: a 3000 x 2000
// read 12-20 % faster so, back to back or after other work; a 1000 x 1000
// one no faster, and the block's lines then gone from the caches; converted
// 16-bit ones: a 6000 x 4000 read alone back to back 4 % faster so).
constexpr size_t kStreamedBlockBytes = size_t{8} << 20;
// Rows copied out of a stage go past the cache into blocks of this size and
// more, which outgrow a core's own cache: whole lines streamed cost less
// than lines fetched only to be overwritten, even while the caches still
// hold the block (measured on 1-bit rows: 13-19 % faster at 3 MB, back to
// back or after other work; no slower at 1-2 MB).
constexpr size_t kStreamedCopyBytes = size_t{1} << 20;
// Rows taken in an order the processor's own look-ahead follows poorly (last
// to first, or into lines no cache holds) are asked for this many rows
// before their copy (measured: 12-15 % off a 1-bit write of rows gone cold).
constexpr uint32_t kRowsAhead = 8;

// --- Writing ------------------------------------------------------------

// Files of this size and more have their storage reserved before the rows
// are written. Below it a reservation costs more than it saves (measured on
// ext4: a 16 KiB file 15 % slower with one, 256 KiB and more 20-40 % faster).
constexpr uint64_t kReserveFrom = uint64_t{256} << 10;
// Rows of a regular file go out in groups, one write each, so that a large
// image takes few system calls: made up in a stage first, in groups of up to
// kGroupBytes; or, for 8- and 1-bit rows of at least kLongRow bytes that
// need no padding, written from the record itself in groups of up to
// kPieceRows rows and kPieceGroupBytes.
constexpr size_t kGroupBytes = size_t{1} << 20;
constexpr uint32_t kLongRow = 4096;
constexpr uint32_t kPieceRows = 1024;
constexpr size_t kPieceGroupBytes = size_t{16} << 20;
// RGB images of this many row bytes and more are made up by a second thread
// while this one writes, through kStages stages, where the process may use
// a second CPU (on one, the threads only take turns: a 1000 x 1000 write
// 0.73 ms so against 0.40 without). Other rows are made and written by one
// thread: a plain copy costs less than the write it feeds, and made on
// another core it only reaches the write through the caches of both
// (measured: 8- and 1-bit rows written slower with the second thread than
// without; 24-bit 1000 x 1000, 3 MB, 0.55-0.58 ms against 0.47-0.56;
// 2000 x 1500, 9 MB, 1.43-1.55 against 1.79-1.87).
constexpr uint64_t kPipelineFrom = uint64_t{4} << 20;
constexpr uint32_t kStages = 3;

}  // namespace tuning
