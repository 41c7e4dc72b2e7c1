// Small steps on the reader's file stream shared by the reader and the row
// decoders.
#pragma once

#include <cstdint>
#include <cstdio>

// Moves the stream `bytes` forward with the outcome of fseek(file, bytes,
// SEEK_CUR). On a regular file, where that move cannot fail, the bytes are
// taken from the stream's buffer instead, since a seek costs a system call
// and is made once per row.
inline bool StepForward(FILE* file, uint32_t bytes, bool regularFile) {
    if (!regularFile) return std::fseek(file, static_cast<long>(bytes), SEEK_CUR) == 0;
    for (uint32_t i = 0; i < bytes; ++i)
        if (std::getc(file) == EOF) break;
    return true;
}

// Bytes of stdio buffer the reader gives a regular file: rows are read one
// by one, and a larger buffer takes them in fewer system calls. Small enough
// for the heap to hand out again at once, file after file.
constexpr size_t kReadBufferBytes = size_t{64} << 10;
