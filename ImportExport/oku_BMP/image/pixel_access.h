// Colours of single pixels, whatever the record's format, and the comparison
// of two records. All of them only read the records they are given.
#pragma once

#include <cstdint>

#include "image/bitmap_data.h"

// True when red, green and blue are each equal.
bool SameColor(RgbTriple a, RgbTriple b);

// True when (x, y) names a pixel of the record's pixel buffer: inside the
// width and height, with the bytes of that pixel inside row y. A record
// without pixels holds none.
bool IsInsideImage(const BitmapData& record, int64_t x, int64_t y);

// 0 or 1: the bit of pixel (x, y) of a 1-bit image, the most significant bit
// of each byte being the leftmost pixel. 0 outside the image.
uint8_t BitAt(const BitmapData& record, int64_t x, int64_t y);

// One channel of pixel (x, y): from the bytes of an RGB image, the level of
// a grey image, 0 or 255 for a black-and-white one, the palette entry of an
// indexed one (the index addresses all 256 entries, whatever the count).
// Black for every other format code and outside the image; nothing outside
// the pixel buffer is read.
uint8_t RedAt(const BitmapData& record, int64_t x, int64_t y);
uint8_t GreenAt(const BitmapData& record, int64_t x, int64_t y);
uint8_t BlueAt(const BitmapData& record, int64_t x, int64_t y);

// True when the records hold the same image: width, height, stride,
// resolution and format equal (in that order), for an indexed image the
// first record's palette entries found in the second's, and every byte of
// the stride * height pixel bytes equal, the bits beyond each row's last
// pixel included. The colour count plays no part.
bool IsSameImage(const BitmapData& first, const BitmapData& second);
