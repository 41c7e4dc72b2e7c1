// The BMP reader: one file into a BitmapData record.
#pragma once

#include <cstdint>

#include "bmp/byte_source.h"
#include "image/bitmap_data.h"

#include "bmp/progress_sink.h"

// Statuses of ReadBmpFile.
enum class ReadStatus : int {
    Done = 0,
    Cancelled = 1,    // the host asked to cancel while the pixels were decoded
    Failed = -1,      // bad header, depth, colour table, pixel data or compression
    CannotOpen = -3,  // the file cannot be opened, or its masks cannot be read
    NoMemory = -4,    // no memory for a pixel or working block, or a size beyond 32 bits
};

// Reads the BMP file at the UTF-8 `path` into `record` (fresh from
// BitmapData::Init; written only on success, when it takes over the pixel
// block). Progress goes to `progress`, which may stop the read. Returns a ReadStatus value;
// failures write one line on standard error.
int ReadBmpFile(const ProgressSink& progress, const char* path, BitmapData* record);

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

// Little-endian fields; false when the bytes did not arrive.
bool ReadLe32(uint32_t* value, ByteSource* file);
bool ReadLe16(uint16_t* value, ByteSource* file);
// The file header and the fields of the info header that the reader uses: 26
// bytes behind a 12-byte header, 14 + biSize behind an OS/2 version 2 header
// shorter than 40 bytes, 54 otherwise. False on a wrong signature or a short
// file.
bool ReadBmpHeader(ByteSource* file, BmpHeader* header);
// Appends `count` entries of `entryBytes` (4: blue, green, red, reserved; 3:
// blue, green, red); false when the file ends within them.
bool ReadPalette(ByteSource* file, uint32_t count, Palette* palette, uint32_t entryBytes = 4);
