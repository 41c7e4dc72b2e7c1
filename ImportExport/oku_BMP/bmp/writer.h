// The BMP writer: one BitmapData record into an uncompressed BMP file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/bitmap_data.h"

#include "bmp/progress_sink.h"

// Statuses of WriteBmpFile.
enum class WriteStatus : int {
    Done = 0,
    Cancelled = 1,    // the host asked to cancel while the rows were written
    Failed = -1,      // a refused format, or the header, table or rows not written
    CannotOpen = -3,  // the destination cannot be opened for writing
};

// Each way a write can fail.
enum class WriteFailure : int { None, CannotOpen, Header, Data, Format };
// A printf format whose %s is the path; null for None.
const char* LineOf(WriteFailure failure);

// Writes `record` (only read) to the UTF-8 `path`: RGB as 24 bits, grey as
// 8 bits with a grey table, black-and-white as 1 bit, indexed as 8 bits with
// its palette. The file at `path` is replaced only once every byte is written;
// on any other outcome what was there is left as it was. "ToBMP" progress goes
// to `progress`, which may stop the write. Returns a WriteStatus value. A
// failed write sets *failure (when given) to what failed; printing its line
// (LineOf) is the caller's choice, the codec writes none.
int WriteBmpFile(const ProgressSink& progress, const char* path, const BitmapData* record,
                 WriteFailure* failure = nullptr);

// Little-endian fields: the number of values written, 1, or 0 on failure.
size_t WriteLe32(uint32_t value, FILE* file);
size_t WriteLe16(uint16_t value, FILE* file);
// The 14-byte file header and the 40-byte info header for rows of rowLength
// bytes behind a table of `colors` entries; true when all 54 bytes went out.
bool WriteBmpHeader(FILE* file, uint32_t width, uint32_t height, uint32_t rowLength,
                    uint32_t resolution, uint16_t bitCount, uint32_t colors);
// The table's `count` entries as blue, green, red, 0, in one write; false
// for an empty table, one beyond 256 entries, or no memory for the block.
bool WritePalette(FILE* file, const Palette& palette);

// Row writers: the rows bottom row first, each padded with zeros to 4 bytes,
// with "ToBMP" progress. True when every row was written, and also when the
// host asked to cancel, which sets *cancelled. False when a row cannot be
// written (a row of no bytes, no memory for the row buffer, a row longer
// than the record's stride).
bool WriteRgb24Rows(const ProgressSink& progress, FILE* file, uint32_t width, uint32_t height, uint32_t stride,
                    const uint8_t* pixels, bool* cancelled);
bool Write8BitRows(const ProgressSink& progress, FILE* file, uint32_t width, uint32_t height, uint32_t stride,
                   const uint8_t* pixels, bool* cancelled);
bool Write1BitRows(const ProgressSink& progress, FILE* file, uint32_t width, uint32_t height, uint32_t stride,
                   const uint8_t* pixels, bool* cancelled);
