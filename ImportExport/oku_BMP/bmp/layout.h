// The reader's first step: the layout of a BMP file from its header bytes
// alone. Where the colour table, the masks and the pixel data lie, the row
// and block sizes, which decoder runs and how its rows land, or the failure
// that the header already decides and when it strikes. No file and no
// allocation: the decode step (reader.cpp) runs the plan. What the file
// holds, by offset:
//   0   "BM", bfSize, two reserved words, bfOffBits
//   14  info header of biSize bytes, by kind (HeaderKindOf):
//       Windows: the 40-byte fields (a shorter biSize of no other kind is
//         taken as 40); longer headers keep the masks at 54
//       OS/2 version 1 (12): 16-bit width, height, planes, bit count
//       OS/2 version 2 (16 to 64): the 40-byte fields up to biSize, rest 0
//   54  with biSize 40 and compression 3 or 6: the red, green, blue (and
//       alpha) masks
//       colour table right after the info header (and after the masks that
//       follow a 40-byte one): 4 bytes per entry (blue, green, red,
//       reserved), 3 bytes (blue, green, red) behind a 12-byte header
//   bfOffBits, or the end of the colour table when it is 0: pixel data
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/bitmap_data.h"

// Statuses of a read.
enum class ReadStatus : int {
    Done = 0,
    Cancelled = 1,    // the host asked to cancel while the pixels were decoded
    Failed = -1,      // bad header, depth, colour table, pixel data or compression
    CannotOpen = -3,  // the file cannot be opened, or its masks cannot be read
    NoMemory = -4,    // no memory for a pixel or working block, or a size beyond 32 bits
};

// Each way a read can fail. Its status and console line are in one table.
enum class ReadFailure : int {
    None, CannotOpen, Header, Format, Palette, NoMemory, Masks, Data, Compression,
};
ReadStatus StatusOf(ReadFailure failure);
// A printf format whose %s is the path; null for a failure without a line.
const char* LineOf(ReadFailure failure);

// The info header a file carries, told apart by biSize alone.
enum class HeaderKind {
    Windows,   // 40 bytes or longer; sizes that fit no other kind are read as 40 bytes
    Os2Core,   // 12 bytes: 16-bit width and height, 3-byte colour-table entries
    Os2Info2,  // 16 to 64 bytes: the 40-byte fields as far as biSize reaches
};
HeaderKind HeaderKindOf(uint32_t infoSize);

// Header fields the reader uses, as read; fields a short header lacks are 0.
struct BmpHeader {
    uint32_t dataOffset;   // bfOffBits; 0: data follows the colour table
    uint32_t infoSize;     // biSize
    HeaderKind kind;
    uint32_t width;
    int32_t height;        // negative: stored top row first
    uint32_t bitCount;
    uint32_t compression;
    int32_t resolution;    // dots per inch from biXPelsPerMeter; 200 when 0
    uint32_t colorCount;   // biClrUsed
};

// Which decoder turns the stored data into the pixel block. A new kind of
// file is one value here and one case in the decode step.
enum class BmpDecoder {
    None,       // the plan fails
    Rows,       // uncompressed 1-, 2-, 4- and 8-bit rows
    Rle8,       // 8-bit run lengths (also on 1-, 2- and 4-bit files)
    Rle4,       // 4-bit run lengths (also on 1-, 2- and 8-bit files)
    Rgb24,      // 24-bit rows
    Bitfields,  // 16- and 32-bit data, read whole and taken apart by masks
    Rgba64,     // 64-bit data, read whole, in linear light
    Rle24,      // OS/2 24-bit run lengths, the rest of the file held whole
    Huffman1D,  // OS/2 1-bit Huffman code, the rest of the file held whole
};

// When a failure that the header decides strikes, in the order of the
// decode step: before the colour table is read, after it (before the pixel
// block is taken), or after the block and the masks.
enum class FailStage { BeforeTable, AfterTable, AfterMasks };

// Bytes of the file that the layout looks at: the file header and the
// 40-byte fields. A shorter file passes all it has.
constexpr size_t kLayoutBytes = 54;
// A file size that the stream cannot tell (a pipe).
constexpr uint64_t kUnknownFileSize = UINT64_MAX;

struct BmpPlan {
    BmpHeader header;
    ReadFailure failure;  // None when the header decides none
    FailStage failsAt;

    uint32_t width;
    uint32_t height;      // rows
    bool topDown;         // stored top row first
    PixelFormat format;   // FormatIndexed or FormatRGB; a 1-bit file with a
                          // black-and-white table becomes FormatBW
    // The colour table: entries kept (at most 256), each of entryBytes.
    uint64_t tableOffset;
    uint32_t tableEntries;
    uint32_t entryBytes;
    // The masks: read from maskOffset (12 bytes) when masksInFile, else these.
    bool masksInFile;
    uint64_t maskOffset;
    uint32_t masks[3];
    uint64_t dataOffset;

    BmpDecoder decoder;
    uint32_t stride;       // bytes per row of the block the decoder fills
    uint32_t blockBytes;   // stride x height
    uint32_t storedBytes;  // Bitfields, Rgba64: the stored data, read whole
    // How the rows land (every decoder puts them in their final order
    // itself): `packedBits` per pixel that become a byte each (0: none), as
    // they are decoded where the decoder can.
    uint32_t packedBits;
    bool expandWhileDecoding;
};

// The plan for a file whose first `count` bytes are at `header` (kLayoutBytes
// suffice) and which is `fileSize` bytes long (kUnknownFileSize when that
// cannot be told). Always fills *plan, and gives its failure (None when the
// header decides none).
ReadFailure PlanBmpLayout(const uint8_t* header, size_t count, uint64_t fileSize, BmpPlan* plan);
