// Row decoders: turn stored BMP pixel data into the record's layout. Every
// decoder reads through a ByteSource, from where it stands (uncompressed
// 8-bit and packed rows are the source's own SourceReadRows), and puts the
// k-th stored row into block row rows - 1 - k (a BMP file stores the bottom
// row first) unless told the file is stored top row first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp/byte_source.h"
#include "bmp/progress_sink.h"

// RLE8 stream into a zero-filled block of rows x rowLength bytes. True at
// end of bitmap or when the source ends between codes; false when it ends
// inside a code. Nothing is stored outside the block. `topDown` (a file
// stored top row first) gives the block that the bottom-up decode turned
// upside down would hold, with only the rows that codes reach touched.
bool DecodeRle8Rows(ByteSource* source, uint32_t rowLength, uint32_t rows, uint8_t* block,
                    bool topDown = false);
// RLE4 stream, counted in 4-bit pixels; results as for DecodeRle8Rows.
bool DecodeRle4Rows(ByteSource* source, uint32_t rowLength, uint32_t rows, uint8_t* block,
                    bool topDown = false);
// The same stream straight into one byte per pixel: the zero-filled block of
// rows x width bytes becomes what DecodeRle4Rows into rows x (width + 1) / 2
// bytes followed by ExpandBits4To8 would give, with the same result,
// without the packed block ever being touched.
bool DecodeRle4RowsExpanded(ByteSource* source, uint32_t width, uint32_t rows, uint8_t* block,
                            bool topDown = false);

// Uncompressed 1-, 2- or 4-bit rows, expanded to a byte per pixel as they
// are read, into `expanded` (rows x width bytes), with the result that
// SourceReadRows into `packed` followed by the expansion would give. The
// pixels are gone over once and `packed` (which the caller frees unused) is
// not touched, so that a huge one costs no memory, unless a row
// is too long for the source's buffer and no row of its own can be had.
bool ReadIndexedRowsExpanded(ByteSource* source, uint32_t rowBytes, uint32_t rows,
                             uint8_t* packed, bool topDown, uint32_t bits, uint32_t width,
                             uint8_t* expanded);

// 24-bit rows (blue, green, red + padding) into red, green, blue. Sends
// "FromBMP" progress. True when all rows were read or the sink said stop
// (*cancelled is then set when given); false on a short read. `topDown`
// (a file stored top row first) puts stored row k into block row k instead.
bool ReadRgb24Rows(const ProgressSink& progress, ByteSource* source, uint32_t rowLength,
                   uint32_t rows, uint8_t* block, bool* cancelled = nullptr,
                   bool topDown = false);

// 16- or 32-bit stored data (held whole, file order; borrowed) into red,
// green, blue. Each channel is the pixel AND its mask, moved so that the
// mask's highest bit lands in bit 7; a zero mask gives 0. Sends "FromBMP"
// progress rising from 20 to 100, and sets *cancelled when the sink said
// stop. Another depth converts nothing. `topDown` as for ReadRgb24Rows.
void ConvertBitfieldRows(const ProgressSink& progress, const uint8_t* stored, uint32_t redMask,
                         uint32_t greenMask, uint32_t blueMask, uint32_t depth, uint32_t stride,
                         uint32_t width, uint32_t height, uint8_t* block, bool topDown,
                         bool* cancelled);

// 16- or 32-bit rows read from the source a stripe at a time into `stripe`
// (stripeBytes from BitfieldStripeBytes) and converted as ConvertBitfieldRows
// converts them, with the same progress: the stored data is never held whole.
// True when all rows were converted or the sink said stop (*cancelled is then
// set); false when the source ends before the last row's padding.
size_t BitfieldStripeBytes(uint32_t depth, uint32_t width, uint32_t height);
bool ReadBitfieldRows(const ProgressSink& progress, ByteSource* source, uint8_t* stripe,
                      size_t stripeBytes, uint32_t redMask, uint32_t greenMask,
                      uint32_t blueMask, uint32_t depth, uint32_t stride, uint32_t width,
                      uint32_t height, uint8_t* block, bool topDown, bool* cancelled);

// Replace a block of packed rows by one byte per pixel, its index
// (ZeroAlloc'd; the old block is ZeroFree'd). False when the new block
// cannot be obtained: nothing is changed then.
bool ExpandBits1To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows);
bool ExpandBits2To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows);
bool ExpandBits4To8(uint8_t** block, uint32_t* rowLength, uint32_t width, uint32_t rows);
