// The codec's failure lines on standard error. The codec only says which
// failure ended a read or a write; the script functions print its line here,
// as the call returns and before the status text.
#pragma once

#include "bmp/progress_sink.h"
#include "image/bitmap_data.h"

// Writes `format` to standard error with its one "%s" (if any) replaced by
// `path`, in which bytes below 0x20 and 0x7F are written as \n, \r, \t or
// \xNN, so that every line stays one line; other bytes, UTF-8 among them,
// go out unchanged. `format` holds no other conversion; a null one writes
// nothing.
void PrintFailureLine(const char* format, const char* path);

// ReadBmpFile and WriteBmpFile with the failure's line printed, as FromBMP
// and ToBMP run them; the same arguments and statuses.
int ReadBmpFileReporting(const ProgressSink& progress, const char* path, BitmapData* record);
int WriteBmpFileReporting(const ProgressSink& progress, const char* path,
                          const BitmapData* record);
