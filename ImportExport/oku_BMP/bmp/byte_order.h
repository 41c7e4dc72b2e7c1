// Byte order of the machine, checked once when the module is loaded. BMP header
// fields are little-endian; the field readers and writers swap them when set.
#pragma once

#include <cstdint>
#include <cstring>

extern bool hostIsBigEndian;

// Stores the 16-bit value 1 and looks at its first byte.
bool DetectHostIsBigEndian();

inline uint32_t SwapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline uint16_t SwapBytes16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A little-endian field at `bytes`, as the host reads it.
inline uint32_t LoadLe32(const uint8_t* bytes) {
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return hostIsBigEndian ? SwapBytes32(v) : v;
}
inline uint16_t LoadLe16(const uint8_t* bytes) {
    uint16_t v;
    std::memcpy(&v, bytes, 2);
    return hostIsBigEndian ? SwapBytes16(v) : v;
}
