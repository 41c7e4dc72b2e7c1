// The decode step: runs the plan of the layout step on the file. In order:
// the header bytes into the plan, the colour table, the pixel block, the
// masks, the plan's decoder, then the rows' last moves (the expansion to a
// byte per pixel, the black-and-white bits). Every decoder puts the rows in
// their final order itself.
// A failure the plan decided strikes at its stage of this order, so that
// every file fails with the line it would meet reading straight through.
#include "bmp/reader.h"

#include <cstdlib>
#include <cstring>

#include "bmp/byte_order.h"
#include "bmp/byte_source.h"
#include "bmp/decoders.h"
#include "bmp/huffman1d.h"
#include "bmp/rgba64.h"
#include "bmp/rle24.h"
#include "bmp/sizes.h"
#include "bmp/tuning.h"
#include "image/pixel_access.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMaskBytes = 12;

// The open file and its source, closed once on every path.
struct OpenFile {
    FILE* file;
    ByteSource source;
};

void Close(OpenFile* in) {
    if (in == nullptr || in->file == nullptr) return;
    CloseSource(&in->source);
    std::fclose(in->file);
    in->file = nullptr;
}

// Closes what is still held, records the failure and gives its status.
int Fail(ReadFailure failure, ReadFailure* failed, OpenFile* in, void* pixels = nullptr) {
    if (pixels != nullptr) ZeroFree(pixels);
    Close(in);
    if (failed != nullptr) *failed = failure;
    return static_cast<int>(StatusOf(failure));
}

// A two-colour table of black and white, in either order, makes a 1-bit
// file black and white; white first means its bits are inverted so that a
// set bit is white.
enum class BlackAndWhite { No, BlackFirst, WhiteFirst };

BlackAndWhite BlackAndWhiteOrder(const Palette& palette) {
    const RgbTriple black{0, 0, 0};
    const RgbTriple white{255, 255, 255};
    if (palette.count != 2) return BlackAndWhite::No;
    if (SameColor(palette.At(0), black) && SameColor(palette.At(1), white))
        return BlackAndWhite::BlackFirst;
    if (SameColor(palette.At(0), white) && SameColor(palette.At(1), black))
        return BlackAndWhite::WhiteFirst;
    return BlackAndWhite::No;
}

// Appends the plan's entries from the table's offset; false when the file
// ends within them.
bool ReadTable(ByteSource* source, const BmpPlan& plan, Palette* palette) {
    if (!SourceSeek(source, plan.tableOffset)) return false;
    for (uint32_t i = 0; i < plan.tableEntries; ++i) {
        unsigned char entry[4];
        if (!SourceRead(source, entry, plan.entryBytes)) return false;
        palette->Append(RgbTriple{entry[2], entry[1], entry[0]});
    }
    return true;
}

// What running the decoder gave.
struct Decoded {
    ReadFailure failure = ReadFailure::None;
    bool cancelled = false;
    bool expanded = false;         // the rows are one byte per pixel already
    bool expansionFailed = false;  // no block for that: the expansion fails after the rows
};

// Decoders that write every byte of the pixel block before the read can
// succeed; the others leave the pixels no code reaches as the zeros they
// were given.
bool FillsEveryByte(BmpDecoder decoder) {
    return decoder == BmpDecoder::Rows || decoder == BmpDecoder::Rgb24 ||
           decoder == BmpDecoder::Bitfields;
}

// Whether the source is a file that tells its length: the layout has then
// found there all the rows the header declares, and a block they fill whole
// may have its pages brought in before they land. From a pipe the rows may
// stop anywhere, and pages they never reach must cost nothing.
bool RowsAllThere(const ByteSource* in) {
    uint64_t length = 0;
    return SourceLength(in, &length);
}

// Rows decoded straight into the block of width x rows bytes that the
// expansion to a byte per pixel would obtain, which then replaces the packed
// block (left untouched, so it costs no memory). When that block cannot be
// had, the rows go into the packed block as they would, and the expansion's
// failure follows them. The result is the decode's.
// `fills`: the expansion writes every byte of its block; `bringIn`: its
// pages are brought in first (WillFillBlock).
template <typename IntoPacked, typename IntoExpanded>
bool DecodeExpanding(uint8_t** pixels, uint32_t* stride, Decoded* out, uint32_t width,
                     uint32_t rows, bool fills, bool bringIn, IntoPacked intoPacked,
                     IntoExpanded intoExpanded) {
    uint32_t bytes = 0;
    uint8_t* expanded = nullptr;
    if (CheckedSize(width, rows, &bytes))
        expanded = static_cast<uint8_t*>(PixelAlloc(bytes, fills));
    if (expanded == nullptr) {
        out->expansionFailed = true;
        return intoPacked();
    }
    if (bringIn) WillFillBlock(expanded, bytes);
    if (!intoExpanded(expanded)) {
        ZeroFree(expanded);
        return false;
    }
    ZeroFree(*pixels);
    *pixels = expanded;
    *stride = width;
    out->expanded = true;
    return true;
}

// 16- and 32-bit data from a stream that tells its length (the layout has
// then found all of it there): read and converted a stripe of rows at a
// time, so that the data is never held whole and the stripe stays in cache.
Decoded DecodeStriped(const ProgressSink& progress, ByteSource* in, const BmpPlan& plan,
                      const uint32_t masks[3], uint8_t* pixels) {
    Decoded out;
    const uint32_t depth = plan.header.bitCount;
    const size_t stripeBytes = BitfieldStripeBytes(depth, plan.width, plan.height);
    uint8_t* stripe = static_cast<uint8_t*>(WorkAlloc(stripeBytes));
    if (stripe == nullptr) {
        out.failure = ReadFailure::NoMemory;
        return out;
    }
    if (!ReadBitfieldRows(progress, in, stripe, stripeBytes, masks[0], masks[1], masks[2], depth,
                          plan.stride, plan.width, plan.height, pixels, plan.topDown,
                          &out.cancelled))
        out.failure = ReadFailure::Data;
    WorkFree(stripe);
    return out;
}

// 16-, 32- or 64-bit data read whole, then converted: 64-bit data, and data
// from a stream that cannot tell its length, whose end is found only by
// reading it. The stored data starts in its block at the file offset's place
// within a page: the bulk of the read then copies between equally aligned
// pages, up to several times faster than across them.
Decoded DecodeStored(const ProgressSink& progress, ByteSource* in, const BmpPlan& plan,
                     const uint32_t masks[3], uint8_t* pixels) {
    uint64_t length = 0;
    if (plan.decoder == BmpDecoder::Bitfields && SourceLength(in, &length))
        return DecodeStriped(progress, in, plan, masks, pixels);
    Decoded out;
    constexpr size_t kPage = tuning::kPage;
    const size_t shift = static_cast<size_t>(plan.dataOffset % kPage);
    uint8_t* work = static_cast<uint8_t*>(WorkAlloc(size_t{plan.storedBytes} + kPage));
    if (work == nullptr) {
        out.failure = ReadFailure::NoMemory;
        return out;
    }
    const size_t lead = (shift + kPage - reinterpret_cast<uintptr_t>(work) % kPage) % kPage;
    uint8_t* stored = work + lead;
    if (!SourceRead(in, stored, plan.storedBytes)) {
        out.failure = ReadFailure::Data;
    } else if (plan.decoder == BmpDecoder::Rgba64) {
        ConvertRgba64Rows(progress, stored, plan.storedBytes, plan.width, plan.height,
                          plan.stride, pixels, plan.topDown, &out.cancelled);
    } else {
        ConvertBitfieldRows(progress, stored, masks[0], masks[1], masks[2], plan.header.bitCount,
                            plan.stride, plan.width, plan.height, pixels, plan.topDown,
                            &out.cancelled);
    }
    WorkFree(work);
    return out;
}

// The coded OS/2 kinds: the rest of the file from the data's start, held
// whole, into the zero-filled pixel block.
Decoded DecodeHeld(ByteSource* in, const BmpPlan& plan, uint8_t* pixels) {
    Decoded out;
    uint32_t size = 0;
    uint8_t* data = SourceReadRest(in, &size);
    if (data == nullptr) {
        out.failure = ReadFailure::NoMemory;
        return out;
    }
    const bool decoded =
        plan.decoder == BmpDecoder::Rle24
            ? DecodeRle24(data, size, plan.width, plan.height, plan.stride, pixels, plan.topDown)
            : DecodeHuffman1D(data, size, plan.width, plan.height, plan.stride, pixels,
                              plan.topDown);
    WorkFree(data);
    if (!decoded) out.failure = ReadFailure::Data;
    return out;
}

// Uncompressed rows expanded as they are read, into a block of their own:
// packed 1-, 2- and 4-bit rows, but for a black-and-white file, which keeps
// its packed bits.
bool RowsExpandWhileDecoding(const BmpPlan& plan, bool blackAndWhite) {
    return plan.expandWhileDecoding && !blackAndWhite;
}

// Uncompressed 1-, 2-, 4- and 8-bit rows; `allThere` as RowsAllThere.
bool DecodeRows(ByteSource* in, const BmpPlan& plan, bool blackAndWhite, bool allThere,
                uint8_t** pixels, uint32_t* stride, Decoded* out) {
    uint8_t* packed = *pixels;
    const RowTarget packedRows{packed, plan.stride, plan.height, plan.topDown};
    if (!RowsExpandWhileDecoding(plan, blackAndWhite)) return SourceReadRows(in, packedRows);
    return DecodeExpanding(
        pixels, stride, out, plan.width, plan.height, true, allThere,
        [&] { return SourceReadRows(in, packedRows); },
        [&](uint8_t* expanded) {
            return ReadIndexedRowsExpanded(in, plan.stride, plan.height, packed, plan.topDown,
                                           plan.packedBits, plan.width, expanded);
        });
}

// RLE4 codes, into a byte per pixel as they are decoded where the plan says.
bool DecodeRle4(ByteSource* in, const BmpPlan& plan, uint8_t** pixels, uint32_t* stride,
                Decoded* out) {
    uint8_t* packed = *pixels;
    const auto intoPacked = [&] {
        return DecodeRle4Rows(in, plan.stride, plan.height, packed, plan.topDown);
    };
    if (!plan.expandWhileDecoding) return intoPacked();
    return DecodeExpanding(pixels, stride, out, plan.width, plan.height, false, false, intoPacked,
                           [&](uint8_t* expanded) {
                               return DecodeRle4RowsExpanded(in, plan.width, plan.height,
                                                             expanded, plan.topDown);
                           });
}

// The plan's decoder, from the source's position at the pixel data into
// *pixels (which an expansion while decoding replaces, with *stride).
Decoded RunDecoder(const ProgressSink& progress, ByteSource* in, const BmpPlan& plan,
                   const uint32_t masks[3], bool blackAndWhite, uint8_t** pixels,
                   uint32_t* stride) {
    Decoded out;
    bool ok = false;
    // Rows expanded while decoding land in a block of their own, and leave
    // this one untouched.
    const bool allThere = RowsAllThere(in);
    const bool expanded =
        plan.decoder == BmpDecoder::Rows && RowsExpandWhileDecoding(plan, blackAndWhite);
    if (allThere && FillsEveryByte(plan.decoder) && !expanded)
        WillFillBlock(*pixels, plan.blockBytes);
    switch (plan.decoder) {
        case BmpDecoder::Rgb24:
            ok = ReadRgb24Rows(progress, in, plan.stride, plan.height, *pixels, &out.cancelled,
                               plan.topDown);
            break;
        case BmpDecoder::Bitfields:
        case BmpDecoder::Rgba64: return DecodeStored(progress, in, plan, masks, *pixels);
        case BmpDecoder::Rle24:
        case BmpDecoder::Huffman1D: return DecodeHeld(in, plan, *pixels);
        case BmpDecoder::Rows:
            ok = DecodeRows(in, plan, blackAndWhite, allThere, pixels, stride, &out);
            break;
        case BmpDecoder::Rle8:
            ok = DecodeRle8Rows(in, plan.stride, plan.height, *pixels, plan.topDown);
            break;
        case BmpDecoder::Rle4: ok = DecodeRle4(in, plan, pixels, stride, &out); break;
        case BmpDecoder::None: break;
    }
    if (!ok) out.failure = ReadFailure::Data;
    return out;
}


bool ExpandPacked(uint32_t bits, uint8_t** pixels, uint32_t* stride, uint32_t width,
                  uint32_t rows) {
    switch (bits) {
        case 1: return ExpandBits1To8(pixels, stride, width, rows);
        case 2: return ExpandBits2To8(pixels, stride, width, rows);
        default: return ExpandBits4To8(pixels, stride, width, rows);
    }
}

}  // namespace

int ReadBmpFile(const ProgressSink& progress, const char* path, BitmapData* record,
                ReadFailure* failure) {
    OpenFile open{OpenFileUtf8(path, "rb"), {}};
    if (open.file == nullptr) return Fail(ReadFailure::CannotOpen, failure, nullptr);
    ByteSource* const in = &open.source;
    if (!OpenStreamSource(in, open.file)) return Fail(ReadFailure::NoMemory, failure, &open);

    size_t count = 0;
    const uint8_t* head = SourcePeek(in, kLayoutBytes, &count);
    uint64_t fileSize = kUnknownFileSize;
    SourceLength(in, &fileSize);
    BmpPlan plan;
    PlanBmpLayout(head, count, fileSize, &plan);
    if (plan.failure != ReadFailure::None && plan.failsAt == FailStage::BeforeTable) {
        // A folder opens as a stream here and fails its first read; where
        // folders do not open at all it is a file that cannot be opened, and
        // every build says so.
        const bool folder = plan.failure == ReadFailure::Header && SourceIsFolder(in);
        return Fail(folder ? ReadFailure::CannotOpen : plan.failure, failure, &open);
    }

    Palette palette;
    palette.Clear();
    if (!ReadTable(in, plan, &palette)) return Fail(ReadFailure::Palette, failure, &open);
    if (plan.failure != ReadFailure::None && plan.failsAt == FailStage::AfterTable)
        return Fail(plan.failure, failure, &open);

    uint8_t* pixels =
        static_cast<uint8_t*>(PixelAlloc(plan.blockBytes, FillsEveryByte(plan.decoder)));
    if (pixels == nullptr) return Fail(ReadFailure::NoMemory, failure, &open);

    uint32_t masks[3] = {plan.masks[0], plan.masks[1], plan.masks[2]};
    if (plan.masksInFile) {
        uint8_t bytes[kMaskBytes];
        if (!SourceSeek(in, plan.maskOffset) || !SourceRead(in, bytes, kMaskBytes))
            return Fail(ReadFailure::Masks, failure, &open, pixels);
        for (int i = 0; i < 3; ++i) masks[i] = LoadLe32(bytes + 4 * i);
    }
    if (plan.failure != ReadFailure::None) return Fail(plan.failure, failure, &open, pixels);

    // The outcome of the move is not examined: a bad offset shows as a short
    // read of the pixel data.
    SourceSeek(in, plan.dataOffset);
    const BlackAndWhite blackAndWhite =
        plan.header.bitCount == 1 ? BlackAndWhiteOrder(palette) : BlackAndWhite::No;
    uint32_t stride = plan.stride;
    const Decoded decoded = RunDecoder(progress, in, plan, masks,
                                       blackAndWhite != BlackAndWhite::No, &pixels, &stride);
    if (decoded.failure != ReadFailure::None) return Fail(decoded.failure, failure, &open, pixels);
    Close(&open);
    if (decoded.cancelled) {
        ZeroFree(pixels);
        return static_cast<int>(ReadStatus::Cancelled);
    }
    if (decoded.expansionFailed) return Fail(ReadFailure::NoMemory, failure, nullptr, pixels);

    PixelFormat format = plan.format;
    if (plan.header.bitCount == 1 && !decoded.expanded && blackAndWhite != BlackAndWhite::No) {
        format = FormatBW;
        if (blackAndWhite == BlackAndWhite::WhiteFirst)
            for (uint32_t i = 0; i < plan.blockBytes; ++i)
                pixels[i] = static_cast<uint8_t>(pixels[i] ^ 0xFFu);
    }
    if (format == FormatIndexed && plan.packedBits != 0 && !decoded.expanded &&
        !ExpandPacked(plan.packedBits, &pixels, &stride, plan.width, plan.height))
        return Fail(ReadFailure::NoMemory, failure, nullptr, pixels);

    record->Assign(pixels, plan.width, plan.height, stride,
                   static_cast<uint32_t>(plan.header.resolution), format, plan.tableEntries,
                   &palette);
    return static_cast<int>(ReadStatus::Done);
}
