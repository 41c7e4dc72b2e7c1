// A byte source over bytes already in memory, which only the tests make:
// every byte is in the window from the start, as a regular file that can
// move would give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bmp/byte_source.h"

// `size` bytes at `data` (borrowed; they must outlive the source).
inline void OpenMemorySource(ByteSource* s, const uint8_t* data, size_t size) {
    std::memset(s, 0, sizeof *s);
    s->bytes = data;
    s->capacity = size;
    s->filled = size;
    s->length = size;
    s->lengthKnown = true;
    s->regular = true;
    s->movable = true;
}
