#include "bmp/layout.h"

#include <cstring>

#include "bmp/byte_order.h"
#include "bmp/sizes.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kHeaderBytes = kFileHeaderSize + kInfoHeaderSize;
constexpr uint32_t kMaskBytes = 12;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kCoreTableStart = kFileHeaderSize + kCoreHeaderSize;

struct FailureEntry {
    ReadStatus status;
    const char* line;
};

// In the order of ReadFailure.
constexpr FailureEntry kFailures[] = {
    {ReadStatus::Done, nullptr},
    {ReadStatus::CannotOpen, "Error: can't open '%s'\n"},
    {ReadStatus::Failed, "BMP READ HEADER FAIL.\n"},
    {ReadStatus::Failed, "Error: Unsuported BMP format\n"},
    {ReadStatus::Failed, "BMP READ PALETTE FAIL.\n"},
    {ReadStatus::NoMemory, "Memory full.\n"},
    {ReadStatus::CannotOpen, "Error: can't read file '%s'\n"},
    {ReadStatus::Failed, "BMP READ DATA FAIL.\n"},
    {ReadStatus::Failed, "Unsupported compresion of BMP file.\n"},
};

enum class Path { Palette, DirectColor, Refused };

struct DepthInfo {
    Path path;
    uint32_t defaultColors;  // colour count when biClrUsed is 0 (palette path)
};

DepthInfo LookUpDepth(uint32_t bitCount) {
    switch (bitCount) {
        case 1: return {Path::Palette, 2};
        case 2: return {Path::Palette, 4};
        case 4: return {Path::Palette, 16};
        case 8: return {Path::Palette, 256};
        case 16: case 24: case 32: case 64: return {Path::DirectColor, 0};
        default: return {Path::Refused, 0};
    }
}

// The fields of the file header and the info header; false on a wrong
// signature or when the bytes end within the fields the kind has.
bool ParseHeader(const uint8_t* bytes, size_t count, BmpHeader* header) {
    if (count < kFileHeaderSize + 4 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    header->dataOffset = LoadLe32(bytes + 10);
    header->infoSize = LoadLe32(bytes + 14);
    header->kind = HeaderKindOf(header->infoSize);
    const uint8_t* info = bytes + kFileHeaderSize;

    if (header->kind == HeaderKind::Os2Core) {
        // The height is unsigned here: these files are always bottom row first.
        if (count < kCoreTableStart) return false;
        header->width = LoadLe16(info + 4);
        header->height = LoadLe16(info + 6);
        header->bitCount = LoadLe16(info + 10);
        header->compression = 0;
        header->colorCount = 0;
        header->resolution = 200;
        return true;
    }

    // The 40-byte fields, each ending `end` bytes into the info header. An
    // OS/2 version 2 header may stop after any of them.
    uint32_t wide[7] = {0, 0, 0, 0, 0, 0, 0};  // width, height, compression, size, x, y, used
    uint16_t narrow[2] = {0, 0};               // planes, bit count
    struct Field {
        uint32_t end;
        uint32_t* wide;
        uint16_t* narrow;
    };
    const Field fields[] = {
        {8, &wide[0], nullptr},  {12, &wide[1], nullptr}, {14, nullptr, &narrow[0]},
        {16, nullptr, &narrow[1]}, {20, &wide[2], nullptr}, {24, &wide[3], nullptr},
        {28, &wide[4], nullptr}, {32, &wide[5], nullptr}, {36, &wide[6], nullptr},
        {40, nullptr, nullptr},  // biClrImportant, unused
    };
    const uint32_t present = header->kind == HeaderKind::Os2Info2 ? header->infoSize
                                                                  : kInfoHeaderSize;
    for (const Field& field : fields) {
        if (field.end > present) break;
        if (kFileHeaderSize + field.end > count) return false;
        if (field.narrow != nullptr)
            *field.narrow = LoadLe16(info + field.end - 2);
        else if (field.wide != nullptr)
            *field.wide = LoadLe32(info + field.end - 4);
    }
    const uint32_t xPels = wide[4];
    header->width = wide[0];
    header->height = static_cast<int32_t>(wide[1]);
    header->bitCount = narrow[1];
    header->compression = wide[2];
    header->colorCount = wide[6];
    header->resolution =
        xPels == 0 ? 200 : static_cast<int32_t>(static_cast<double>(xPels) * 254.0 / 10000.0 + 0.5);
    return true;
}

// Bytes of one stored row of 16-, 32- or 64-bit data, padding included.
uint64_t StoredRowBytes(uint32_t bitCount, uint32_t width) {
    if (bitCount == 16) return (uint64_t{width} + 1u) / 2u * 4u;
    return uint64_t{width} * (bitCount / 8u);
}

// The kinds whose data is held whole and decoded from memory. OS/2 version
// 2 headers give compression 3 and 4 these meanings, at these depths only.
BmpDecoder CodedOs2Decoder(const BmpHeader& header) {
    if (header.kind != HeaderKind::Os2Info2) return BmpDecoder::None;
    if (header.compression == 4 && header.bitCount == 24) return BmpDecoder::Rle24;
    if (header.compression == 3 && header.bitCount == 1) return BmpDecoder::Huffman1D;
    return BmpDecoder::None;
}

ReadFailure Decide(BmpPlan* plan, ReadFailure failure, FailStage stage) {
    plan->failure = failure;
    plan->failsAt = stage;
    plan->decoder = BmpDecoder::None;
    return failure;
}

// A failure of the rows that is certain before the pixel block is obtained,
// so that a small hostile file cannot make the reader take and zero-fill
// gigabytes first: the file is too short for the uncompressed rows that its
// header declares (Data), or the 16- or 32-bit data block would exceed 32
// bits (NoMemory). It gives the failure that the read would give later, so
// it answers only where nothing that comes between the block and the rows
// can fail first: the masks (at `maskOffset`, 0 when there are none) are all
// in the file, and on the palette path the compression is 0. Rows read one
// by one step over their padding by a move that succeeds past the end of a
// file, so the last row's padding need not be there; 16- and 32-bit data is
// read as one block, its last padding included. Compressed OS/2 data may
// rightly be much shorter than its rows. A stream that cannot tell its
// length is never found short.
ReadFailure FailsBeforeTheBlock(uint64_t fileSize, const BmpHeader& header, uint32_t stride,
                                uint32_t rows, uint64_t maskOffset, uint64_t dataStart) {
    if (CodedOs2Decoder(header) != BmpDecoder::None) return ReadFailure::None;
    const bool lengthKnown = fileSize != kUnknownFileSize;
    if (maskOffset != 0 && (!lengthKnown || maskOffset + kMaskBytes > fileSize))
        return ReadFailure::None;

    uint64_t needed = 0;
    if (header.bitCount == 16 || header.bitCount == 32 || header.bitCount == 64) {
        const uint64_t storedRow = StoredRowBytes(header.bitCount, header.width);
        uint32_t storedBytes = 0;
        if (!CheckedSize(storedRow, rows, &storedBytes)) return ReadFailure::NoMemory;
        needed = storedBytes;
    } else {
        if (header.bitCount != 24 && header.compression != 0) return ReadFailure::None;
        if (rows != 0) needed = PaddedRowBytes(stride, 8) * (rows - 1u) + stride;
    }
    if (needed == 0 || !lengthKnown) return ReadFailure::None;
    if (dataStart <= fileSize && needed <= fileSize - dataStart) return ReadFailure::None;
    return ReadFailure::Data;
}

}  // namespace

ReadStatus StatusOf(ReadFailure failure) { return kFailures[static_cast<int>(failure)].status; }

const char* LineOf(ReadFailure failure) { return kFailures[static_cast<int>(failure)].line; }

// 52 and 56 are also the sizes of the Windows headers that carry the masks
// (and alpha mask) at 54, and 40 is the plain Windows header: a file cannot
// tell those from an OS/2 version 2 header cut to the same length, and the
// Windows kinds are what writers produce, so they win. Every other size from
// 16 to 64, the full 64 included, belongs to no Windows header.
HeaderKind HeaderKindOf(uint32_t infoSize) {
    if (infoSize == kCoreHeaderSize) return HeaderKind::Os2Core;
    if (infoSize >= 16 && infoSize <= 64 && infoSize != 40 && infoSize != 52 && infoSize != 56)
        return HeaderKind::Os2Info2;
    return HeaderKind::Windows;
}

namespace {

// The colour table and the masks: where each lies and how much of the table
// is kept, and where the data starts when bfOffBits does not say. False when
// a 12-byte header's table is cut to nothing on the palette path.
bool PlanTable(const BmpHeader& header, const DepthInfo& depth, BmpPlan* plan) {
    uint32_t colorCount = header.colorCount;
    if (depth.path == Path::Palette && colorCount == 0) colorCount = depth.defaultColors;
    uint32_t entryBytes = 4;
    if (header.kind == HeaderKind::Os2Core) {
        // A 12-byte header states no colour count: the depth gives it, but
        // some writers store fewer entries, so the table ends at bfOffBits.
        entryBytes = 3;
        if (header.dataOffset != 0) {
            const uint32_t room = header.dataOffset > kCoreTableStart
                                      ? (header.dataOffset - kCoreTableStart) / entryBytes
                                      : 0;
            if (colorCount > room) colorCount = room;
            // A table cut to nothing would leave an indexed image without
            // colours, which nothing could show or write: refused as a
            // short table.
            if (depth.path == Path::Palette && colorCount == 0) return false;
        }
    }

    // Bit-field masks follow a 40-byte info header, before the colour table;
    // a longer Windows header holds them itself and the table follows it. On
    // the palette path compression 3 is refused anyway, and its masks are
    // taken from behind the table. OS/2 headers have no masks.
    // Compression 6 adds an alpha mask behind the three colour masks: the
    // colours read the same, the table starts 16 bytes behind the header.
    const bool windows = header.kind == HeaderKind::Windows;
    const bool alphaMasks =
        header.compression == 6 && windows && depth.path == Path::DirectColor;
    const bool hasMasks = (header.compression == 3 && windows) || alphaMasks;
    const uint64_t tableBytes = uint64_t{entryBytes} * colorCount;
    uint64_t paletteOffset = kHeaderBytes;
    uint64_t maskOffset = kHeaderBytes;
    if (header.infoSize > kInfoHeaderSize || !windows)
        paletteOffset = uint64_t{kFileHeaderSize} + header.infoSize;
    else if (hasMasks && depth.path == Path::DirectColor)
        paletteOffset = kHeaderBytes + kMaskBytes + (alphaMasks ? 4u : 0u);
    else if (hasMasks)
        maskOffset = kHeaderBytes + tableBytes;
    const uint64_t paletteEnd = paletteOffset + tableBytes;
    const uint64_t dataFollows =
        hasMasks && maskOffset + kMaskBytes > paletteEnd ? maskOffset + kMaskBytes : paletteEnd;
    // A table longer than the record can hold keeps its first 256 entries;
    // the rest is stepped over.
    if (colorCount > Palette::kCapacity) colorCount = Palette::kCapacity;
    plan->tableOffset = paletteOffset;
    plan->tableEntries = colorCount;
    plan->entryBytes = entryBytes;
    plan->masksInFile = hasMasks;
    plan->maskOffset = maskOffset;
    if (header.bitCount == 16) {
        plan->masks[0] = 0x7C00u; plan->masks[1] = 0x03E0u; plan->masks[2] = 0x001Fu;
    } else if (header.bitCount == 32) {
        plan->masks[0] = 0x00FF0000u; plan->masks[1] = 0x0000FF00u; plan->masks[2] = 0x000000FFu;
    }
    plan->dataOffset = header.dataOffset != 0 ? header.dataOffset : dataFollows;
    return true;
}

// A compression that the header's kind and depth refuse outright.
bool RefusedCompression(const BmpHeader& header, const DepthInfo& depth, BmpDecoder coded) {
    // In an OS/2 version 2 header compression 3 is a Huffman code of 1-bit
    // rows and 4 is RLE24; at other depths they mean nothing, and read as
    // plain rows they would give wrong pixels.
    if (header.kind == HeaderKind::Os2Info2 &&
        (header.compression == 3 || header.compression == 4) && coded == BmpDecoder::None)
        return true;
    // Compression 4 and 5 of other headers hold a JPEG or PNG stream, not
    // rows: read as rows they would give a picture of noise reported as read.
    if (depth.path == Path::DirectColor && (header.compression == 4 || header.compression == 5) &&
        coded != BmpDecoder::Rle24)
        return true;
    // 64-bit pixels come only as they are: no masks or codes are known for them.
    return header.bitCount == 64 && header.compression != 0;
}

// The decoder and how its rows land, once the header has passed every check
// before the pixel block.
ReadFailure PlanDecoder(const BmpHeader& header, const DepthInfo& depth, BmpDecoder coded,
                        BmpPlan* plan) {
    if (header.bitCount < 8) plan->packedBits = header.bitCount;
    if (coded != BmpDecoder::None) {
        plan->decoder = coded;
        return ReadFailure::None;
    }
    if (depth.path == Path::DirectColor) {
        if (header.bitCount == 24) {
            plan->decoder = BmpDecoder::Rgb24;
            return ReadFailure::None;
        }
        const uint64_t storedRow = StoredRowBytes(header.bitCount, plan->width);
        if (!CheckedSize(storedRow, plan->height, &plan->storedBytes))
            return Decide(plan, ReadFailure::NoMemory, FailStage::AfterMasks);
        plan->decoder = header.bitCount == 64 ? BmpDecoder::Rgba64 : BmpDecoder::Bitfields;
        return ReadFailure::None;
    }
    switch (header.compression) {
        case 0:
            plan->decoder = BmpDecoder::Rows;
            plan->expandWhileDecoding = header.bitCount < 8;
            return ReadFailure::None;
        case 1: plan->decoder = BmpDecoder::Rle8; return ReadFailure::None;
        case 2:
            plan->decoder = BmpDecoder::Rle4;
            plan->expandWhileDecoding = header.bitCount == 4;
            return ReadFailure::None;
        default: return Decide(plan, ReadFailure::Compression, FailStage::AfterMasks);
    }
}

}  // namespace

ReadFailure PlanBmpLayout(const uint8_t* bytes, size_t count, uint64_t fileSize, BmpPlan* plan) {
    std::memset(plan, 0, sizeof *plan);
    plan->failure = ReadFailure::None;
    plan->format = FormatNone;
    BmpHeader& header = plan->header;
    if (!ParseHeader(bytes, count, &header))
        return Decide(plan, ReadFailure::Header, FailStage::BeforeTable);

    plan->width = header.width;
    plan->height = static_cast<uint32_t>(header.height);
    if (header.height < 0) {
        plan->height = 0u - plan->height;
        plan->topDown = true;
    }

    const DepthInfo depth = LookUpDepth(header.bitCount);
    if (depth.path == Path::Refused)
        return Decide(plan, ReadFailure::Format, FailStage::BeforeTable);
    if (!PlanTable(header, depth, plan))
        return Decide(plan, ReadFailure::Palette, FailStage::BeforeTable);
    plan->format = depth.path == Path::Palette ? FormatIndexed : FormatRGB;

    const BmpDecoder coded = CodedOs2Decoder(header);
    if (RefusedCompression(header, depth, coded))
        return Decide(plan, ReadFailure::Compression, FailStage::AfterTable);

    // Row size and block size, refused when beyond 32 bits.
    const uint64_t rowBytes = depth.path == Path::Palette
                                  ? (uint64_t{plan->width} * header.bitCount + 7u) / 8u
                                  : uint64_t{plan->width} * 3u;
    if (!CheckedSize(rowBytes, 1, &plan->stride) ||
        !CheckedSize(plan->stride, plan->height, &plan->blockBytes))
        return Decide(plan, ReadFailure::NoMemory, FailStage::AfterTable);

    const ReadFailure early =
        FailsBeforeTheBlock(fileSize, header, plan->stride, plan->height,
                            plan->masksInFile ? plan->maskOffset : 0, plan->dataOffset);
    if (early != ReadFailure::None) return Decide(plan, early, FailStage::AfterTable);
    return PlanDecoder(header, depth, coded, plan);
}
