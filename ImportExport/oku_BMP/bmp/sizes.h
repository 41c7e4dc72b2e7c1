// Every size derived from header values goes through here: computed in 64
// bits and refused when it does not fit in 32 bits (size_t is 32 bits on the
// Windows target).
#pragma once

#include <cstdint>

// a * b into *out; false when either factor or the product exceeds 32 bits.
inline bool CheckedSize(uint64_t a, uint64_t b, uint32_t* out) {
    if (a > UINT32_MAX || b > UINT32_MAX) return false;
    const uint64_t product = a * b;
    if (product > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(product);
    return true;
}

// Bytes of a stored row of `width` pixels at `depth` bits, padded to 4 bytes.
inline uint64_t PaddedRowBytes(uint64_t width, uint64_t depth) {
    return ((width * depth + 31u) / 32u) * 4u;
}
