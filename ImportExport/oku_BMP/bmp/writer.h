// The BMP writer: one BitmapData record into an uncompressed BMP file.
#pragma once

#include <cstdint>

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
