// Small steps on the reader's file stream shared by the reader and the row
// decoders.
#pragma once

#include <cstdint>
#include <cstdio>

// Moves the stream `bytes` forward by reading them: a pipe or a FIFO cannot
// seek, and on a regular file the bytes come from the stream's buffer, where
// a seek would cost a system call per row. Running into the end is no
// failure, as a seek past it is none: the next read finds the shortfall. On
// a stream that is no regular file a read error is one.
inline bool StepForward(FILE* file, uint32_t bytes, bool regularFile) {
    for (uint32_t i = 0; i < bytes; ++i) {
        if (std::getc(file) == EOF) return regularFile || std::ferror(file) == 0;
    }
    return true;
}

// Bytes of stdio buffer the reader gives a regular file: rows are read one
// by one, and a larger buffer takes them in fewer system calls. Small enough
// for the heap to hand out again at once, file after file.
constexpr size_t kReadBufferBytes = size_t{64} << 10;
