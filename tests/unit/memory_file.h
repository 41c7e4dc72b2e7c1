// Bytes in memory opened as a read-only stdio stream that behaves like a file
// on disk: moves past the end succeed and reads there meet the end of file
// (fmemopen refuses such moves, which would change what the reader sees).
// Used by the corruption sweep, the fault tests and the fuzz targets, which
// run the reader thousands of times without touching the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace testing_bmp {

struct MemoryFile {
    const uint8_t* data;
    size_t size;
    int64_t position;
};

inline ssize_t MemoryFileRead(void* cookie, char* into, size_t wanted) {
    MemoryFile* f = static_cast<MemoryFile*>(cookie);
    if (f->position >= static_cast<int64_t>(f->size)) return 0;
    size_t n = f->size - static_cast<size_t>(f->position);
    if (n > wanted) n = wanted;
    std::memcpy(into, f->data + f->position, n);
    f->position += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

inline int MemoryFileSeek(void* cookie, off64_t* offset, int whence) {
    MemoryFile* f = static_cast<MemoryFile*>(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = f->position;
    if (whence == SEEK_END) base = static_cast<int64_t>(f->size);
    if (*offset < -base || *offset > INT64_MAX - base) return -1;
    f->position = base + *offset;
    *offset = f->position;
    return 0;
}

inline int MemoryFileClose(void* cookie) {
    std::free(cookie);
    return 0;
}

// A stream over `size` bytes at `data`, which must outlive it.
inline FILE* OpenMemoryFile(const uint8_t* data, size_t size) {
    MemoryFile* f = static_cast<MemoryFile*>(std::malloc(sizeof(MemoryFile)));
    if (f == nullptr) return nullptr;
    *f = MemoryFile{data, size, 0};
    cookie_io_functions_t io = {MemoryFileRead, nullptr, MemoryFileSeek, MemoryFileClose};
    FILE* stream = fopencookie(f, "rb", io);
    if (stream == nullptr) std::free(f);
    return stream;
}

// The path under which the platform opener hands out the bytes of
// SetMemoryInput; every other path opens on disk.
constexpr const char* kMemoryPath = "memory:input.bmp";

struct MemoryInput {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

inline MemoryInput& CurrentMemoryInput() {
    static MemoryInput input;
    return input;
}

// The path under which the platform opener writes into a memory buffer,
// which holds what was written once the stream is closed.
constexpr const char* kMemoryOutputPath = "memory:output.bmp";

struct MemoryOutput {
    char* buffer = nullptr;
    size_t size = 0;
};

inline MemoryOutput& CurrentMemoryOutput() {
    static MemoryOutput output;
    return output;
}

inline FILE* OpenMemoryOrDisk(const char* path, const char* mode) {
    if (std::strcmp(path, kMemoryPath) == 0 && mode[0] == 'r')
        return OpenMemoryFile(CurrentMemoryInput().data, CurrentMemoryInput().size);
    if (std::strcmp(path, kMemoryOutputPath) == 0 && mode[0] == 'w') {
        MemoryOutput& out = CurrentMemoryOutput();
        std::free(out.buffer);
        out = MemoryOutput{};
        return open_memstream(&out.buffer, &out.size);
    }
    return std::fopen(path, mode);
}

// Makes kMemoryPath open as these bytes (which must outlive the reads).
inline void SetMemoryInput(const uint8_t* data, size_t size) {
    CurrentMemoryInput().data = data;
    CurrentMemoryInput().size = size;
    platformSeam.openFile = OpenMemoryOrDisk;
}

}  // namespace testing_bmp
