// The BMP reader: one file into a BitmapData record, in two steps. The
// layout step (layout.h) decides from the header bytes alone where
// everything lies and which decoder runs; the decode step here opens the
// file, reads the colour table and the masks, takes the pixel block and
// runs the plan's decoder through one ByteSource (byte_source.h), reporting
// progress to a sink (progress_sink.h).
#pragma once

#include "bmp/layout.h"
#include "bmp/progress_sink.h"
#include "image/bitmap_data.h"

// Reads the BMP file at the UTF-8 `path` into `record` (fresh from
// BitmapData::Init; written only on success, when it takes over the pixel
// block). Progress goes to `progress`, which may stop the read. Returns a
// ReadStatus value. A failed read sets *failure (when given) to what failed;
// printing its line (LineOf) is the caller's choice, the codec writes none.
int ReadBmpFile(const ProgressSink& progress, const char* path, BitmapData* record,
                ReadFailure* failure = nullptr);
