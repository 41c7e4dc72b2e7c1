// The reader's and the writer's failure lines on standard error.
#pragma once

// Writes `format` to standard error with its one "%s" (if any) replaced by
// `path`, in which bytes below 0x20 and 0x7F are written as \n, \r, \t or
// \xNN, so that every line stays one line; other bytes, UTF-8 among them,
// go out unchanged. `format` holds no other conversion.
void PrintFailureLine(const char* format, const char* path);
