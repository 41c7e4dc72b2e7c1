// The reader: 14-byte file header, info header, colour table, optional
// bit-field masks, then pixel data by depth. Layout of what it reads:
//   0   "BM", bfSize, two reserved words, bfOffBits
//   14  info header of biSize bytes, by kind (HeaderKindOf):
//       Windows: the 40-byte fields (a shorter biSize of no other kind is
//         taken as 40); longer headers keep the masks at 54
//       OS/2 version 1 (12): 16-bit width, height, planes, bit count
//       OS/2 version 2 (16 to 64): the 40-byte fields up to biSize, rest 0
//   54  with biSize 40 and compression 3: red, green, blue masks (12 bytes)
//       colour table right after the info header (and after the masks that
//       follow a 40-byte one): 4 bytes per entry (blue, green, red,
//       reserved), 3 bytes (blue, green, red) behind a 12-byte header
//   bfOffBits, or the end of the colour table when it is 0: pixel data
#include "bmp/reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bmp/byte_order.h"
#include "bmp/console_line.h"
#include "bmp/decoders.h"
#include "bmp/row_kernels.h"
#include "bmp/sizes.h"
#include "bmp/stream.h"
#include "image/pixel_access.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kHeaderBytes = kFileHeaderSize + kInfoHeaderSize;
constexpr uint32_t kMaskBytes = 12;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kCoreTableStart = kFileHeaderSize + kCoreHeaderSize;

// Each way a read can fail, its status and its console line.
enum class Failure {
    CannotOpen, Header, Format, Palette, NoMemory, Masks, Data, Compression, Expansion,
};

struct FailureEntry {
    ReadStatus status;
    const char* line;  // printf format; %s is the path. Null: no line.
};

constexpr FailureEntry kFailures[] = {
    {ReadStatus::CannotOpen, "Error: can't open '%s'\n"},
    {ReadStatus::Failed, "BMP READ HEADER FAIL.\n"},
    {ReadStatus::Failed, "Error: Unsuported BMP format\n"},
    {ReadStatus::Failed, "BMP READ PALETTE FAIL.\n"},
    {ReadStatus::NoMemory, "Memory full.\n"},
    {ReadStatus::CannotOpen, "Error: can't read file '%s'\n"},
    {ReadStatus::Failed, "BMP READ DATA FAIL.\n"},
    {ReadStatus::Failed, "Unsupported compresion of BMP file.\n"},
    {ReadStatus::Failed, nullptr},
};

// Closes what is still held, writes the failure's line and gives its status.
int Fail(Failure failure, const char* path, FILE* file, void* pixels = nullptr) {
    if (pixels != nullptr) ZeroFree(pixels);
    if (file != nullptr) std::fclose(file);
    const FailureEntry& entry = kFailures[static_cast<int>(failure)];
    if (entry.line != nullptr) PrintFailureLine(entry.line, path);
    return static_cast<int>(entry.status);
}

bool ReadExactly(void* into, size_t bytes, FILE* file) {
    // A request for no bytes counts as failed, as fread of one empty item does.
    return bytes != 0 && std::fread(into, bytes, 1, file) == 1;
}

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
        case 16: case 24: case 32: return {Path::DirectColor, 0};
        default: return {Path::Refused, 0};
    }
}

// Depth-1 images whose two colours are black and white become FormatBW, with
// the bits inverted when the table is white, black, so that 1 is white.
PixelFormat BlackAndWhiteTest(const Palette& palette, uint8_t* pixels, uint64_t bytes) {
    const RgbTriple black{0, 0, 0};
    const RgbTriple white{255, 255, 255};
    if (palette.count != 2) return FormatIndexed;
    if (SameColor(palette.At(0), black) && SameColor(palette.At(1), white)) return FormatBW;
    if (SameColor(palette.At(0), white) && SameColor(palette.At(1), black)) {
        for (uint64_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(pixels[i] ^ 0xFFu);
        return FormatBW;
    }
    return FormatIndexed;
}

// Whether BlackAndWhiteTest will make the image FormatBW: known from the
// colour table alone, before the rows are read.
bool TurnsBlackAndWhite(uint32_t bitCount, const Palette& palette) {
    const RgbTriple black{0, 0, 0};
    const RgbTriple white{255, 255, 255};
    if (bitCount != 1 || palette.count != 2) return false;
    return (SameColor(palette.At(0), black) && SameColor(palette.At(1), white)) ||
           (SameColor(palette.At(0), white) && SameColor(palette.At(1), black));
}

// Uncompressed 1-, 2- or 4-bit rows of an indexed image, expanded to a byte
// per pixel as they are read, into `expanded`: the block the expansion would
// give, obtained at the point where the expansion would obtain it. Each
// stored row passes through a row of its own, so that the pixels are gone
// over once and the packed block, which the decode does not keep, is not
// touched (a touch would bring in a whole huge page of it). Without that row
// the packed block's first row serves.
bool ReadRowsExpanded(FILE* file, bool regular, uint32_t rowBytes, uint32_t rows, uint8_t* packed,
                      bool topDown, uint32_t bits, uint32_t width, uint8_t* expanded) {
    const uint32_t skip = (4u - rowBytes % 4u) % 4u;
    ExpandTable table;
    BuildExpandTable(&table, bits, 1);
    uint8_t* staging = static_cast<uint8_t*>(std::malloc(rowBytes == 0 ? 1 : rowBytes));
    uint8_t* row = staging != nullptr ? staging : packed;
    bool ok = true;
    for (uint32_t k = 0; k < rows && ok; ++k) {
        ok = ReadExactly(row, rowBytes, file) && (skip == 0 || StepForward(file, skip, regular));
        const uint32_t target = topDown ? k : rows - 1 - k;
        if (ok) ExpandRow(table, row, expanded + static_cast<size_t>(target) * width, width);
    }
    std::free(staging);
    return ok;
}

// Rows decoded straight into the block of width x rows bytes that the
// expansion to a byte per pixel would obtain, which then replaces the packed
// block (left untouched, so it costs no memory). When that block cannot be
// had, the rows go into the packed block as they would, and the expansion's
// failure follows them. The result is the decode's.
struct Expansion {
    uint8_t** pixels;
    uint32_t* stride;
    bool* done;    // the rows are expanded already
    bool* failed;  // no block for the expansion
};
template <typename IntoPacked, typename IntoExpanded>
bool DecodeExpanding(const Expansion& at, uint32_t width, uint32_t rows, IntoPacked intoPacked,
                     IntoExpanded intoExpanded) {
    uint32_t bytes = 0;
    uint8_t* expanded = nullptr;
    if (CheckedSize(width, rows, &bytes)) expanded = static_cast<uint8_t*>(ZeroAlloc(bytes));
    if (expanded == nullptr) {
        *at.failed = true;
        return intoPacked();
    }
    if (!intoExpanded(expanded)) {
        ZeroFree(expanded);
        return false;
    }
    ZeroFree(*at.pixels);
    *at.pixels = expanded;
    *at.stride = width;
    *at.done = true;
    return true;
}

// A failure of the rows that is certain before the pixel block is obtained,
// so that a small hostile file cannot make the reader take and zero-fill
// gigabytes first: the file is too short for the uncompressed rows that its
// header declares (Failure::Data), or the 16- or 32-bit data block would
// exceed 32 bits (Failure::NoMemory). It gives the line and status that the
// read would give later, so it answers only where nothing that comes between
// the block and the rows can fail first: the masks (at `maskOffset`, 0 when
// there are none) are all in the file, and on the palette path the
// compression is 0. Rows read one by one step over their padding by a move
// that succeeds past the end of a file, so the last row's padding need not
// be there; 16- and 32-bit data is read as one block, its last padding
// included. A stream that cannot tell its length is never found short.
// `regularLength` is the length of a regular file, already known; null for
// other streams, which are asked.
bool FailsBeforeTheBlock(FILE* file, const uint64_t* regularLength, const BmpHeader& header,
                         uint32_t stride, uint32_t rows, uint64_t maskOffset, uint64_t dataStart,
                         Failure* failure) {
    uint64_t length = 0;
    bool lengthKnown = true;
    if (regularLength != nullptr)
        length = *regularLength;
    else
        lengthKnown = FileLength(file, &length);
    if (maskOffset != 0 && (!lengthKnown || maskOffset + kMaskBytes > length)) return false;

    uint64_t needed = 0;
    if (header.bitCount == 16 || header.bitCount == 32) {
        const uint64_t storedRow = header.bitCount == 16 ? (uint64_t{header.width} + 1u) / 2u * 4u
                                                         : uint64_t{header.width} * 4u;
        uint32_t storedBytes = 0;
        if (!CheckedSize(storedRow, rows, &storedBytes)) {
            *failure = Failure::NoMemory;
            return true;
        }
        needed = storedBytes;
    } else {
        if (header.bitCount != 24 && header.compression != 0) return false;
        if (rows != 0) needed = PaddedRowBytes(stride, 8) * (rows - 1u) + stride;
    }
    if (needed == 0 || !lengthKnown) return false;
    if (dataStart <= length && needed <= length - dataStart) return false;
    *failure = Failure::Data;
    return true;
}

}  // namespace

bool ReadLe32(uint32_t* value, FILE* file) {
    unsigned char bytes[4];
    if (!ReadExactly(bytes, 4, file)) return false;
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    *value = hostIsBigEndian ? SwapBytes32(v) : v;
    return true;
}

bool ReadLe16(uint16_t* value, FILE* file) {
    unsigned char bytes[2];
    if (!ReadExactly(bytes, 2, file)) return false;
    uint16_t v;
    std::memcpy(&v, bytes, 2);
    *value = hostIsBigEndian ? SwapBytes16(v) : v;
    return true;
}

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

bool ReadBmpHeader(FILE* file, BmpHeader* header) {
    const int first = std::fgetc(file);
    if (first == EOF) return false;
    const int second = std::fgetc(file);
    if (second == EOF) return false;
    if (first != 'B' || second != 'M') return false;

    uint32_t fileSize;
    uint16_t reserved1, reserved2;
    if (!ReadLe32(&fileSize, file) || !ReadLe16(&reserved1, file) || !ReadLe16(&reserved2, file) ||
        !ReadLe32(&header->dataOffset, file) || !ReadLe32(&header->infoSize, file))
        return false;
    header->kind = HeaderKindOf(header->infoSize);

    if (header->kind == HeaderKind::Os2Core) {
        // The height is unsigned here: these files are always bottom row first.
        uint16_t width, height, planes, bitCount;
        if (!ReadLe16(&width, file) || !ReadLe16(&height, file) || !ReadLe16(&planes, file) ||
            !ReadLe16(&bitCount, file))
            return false;
        header->width = width;
        header->height = height;
        header->bitCount = bitCount;
        header->compression = 0;
        header->colorCount = 0;
        header->resolution = 200;
        return true;
    }

    // The 40-byte fields in order, each ending `end` bytes into the info
    // header. An OS/2 version 2 header may stop after any of them.
    uint32_t height = 0, compression = 0, imageSize = 0, xPels = 0, yPels = 0, clrUsed = 0,
             clrImportant = 0;
    uint16_t planes = 0, bitCount = 0;
    header->width = 0;
    struct Field {
        uint32_t end;
        uint32_t* wide;
        uint16_t* narrow;
    };
    const Field fields[] = {
        {8, &header->width, nullptr}, {12, &height, nullptr},      {14, nullptr, &planes},
        {16, nullptr, &bitCount},     {20, &compression, nullptr}, {24, &imageSize, nullptr},
        {28, &xPels, nullptr},        {32, &yPels, nullptr},       {36, &clrUsed, nullptr},
        {40, &clrImportant, nullptr},
    };
    const uint32_t present = header->kind == HeaderKind::Os2Info2 ? header->infoSize
                                                                  : kInfoHeaderSize;
    for (const Field& field : fields) {
        if (field.end > present) break;
        const bool read = field.wide != nullptr ? ReadLe32(field.wide, file)
                                                : ReadLe16(field.narrow, file);
        if (!read) return false;
    }

    header->height = static_cast<int32_t>(height);
    header->bitCount = bitCount;
    header->compression = compression;
    header->colorCount = clrUsed;
    header->resolution =
        xPels == 0 ? 200 : static_cast<int32_t>(static_cast<double>(xPels) * 254.0 / 10000.0 + 0.5);
    return true;
}

bool ReadPalette(FILE* file, uint32_t count, Palette* palette, uint32_t entryBytes) {
    if (entryBytes != 3 && entryBytes != 4) return false;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char entry[4];
        if (!ReadExactly(entry, entryBytes, file)) return false;
        palette->Append(RgbTriple{entry[2], entry[1], entry[0]});
    }
    return true;
}

namespace {

// Uncompressed rows in stored order: stored row k into block row rows - 1 - k,
// or into row k for a file stored top row first, which then needs no reorder.
// `regular`: the stream reads a regular file, where stepping over padding
// cannot fail.
bool ReadRows(FILE* file, bool regular, uint32_t rowBytes, uint32_t rows, uint8_t* block,
              bool topDown) {
    const uint32_t skip = (4u - rowBytes % 4u) % 4u;
    for (uint32_t k = 0; k < rows; ++k) {
        uint8_t* row = block + static_cast<size_t>(topDown ? k : rows - 1 - k) * rowBytes;
        if (!ReadExactly(row, rowBytes, file)) return false;
        if (skip != 0 && !StepForward(file, skip, regular)) return false;
    }
    return true;
}

// Turns the block upside down in place, row by row through one row buffer:
// a top-down file costs no second block. False when there is no memory for
// the row buffer; the block is then unchanged.
bool FlipRows(uint8_t* block, uint32_t stride, uint32_t rows) {
    uint8_t* spare = static_cast<uint8_t*>(WorkAlloc(stride));
    if (spare == nullptr) return false;
    // Rows of no bytes (an RLE image of width 0) need no moving, however
    // many a header declares.
    const uint32_t pairs = stride == 0 ? 0 : rows / 2;
    for (uint32_t i = 0; i < pairs; ++i) {
        uint8_t* upper = block + static_cast<size_t>(i) * stride;
        uint8_t* lower = block + static_cast<size_t>(rows - 1 - i) * stride;
        std::memcpy(spare, upper, stride);
        std::memcpy(upper, lower, stride);
        std::memcpy(lower, spare, stride);
    }
    WorkFree(spare);
    return true;
}

}  // namespace

bool ReadRowsBottomUp(FILE* file, uint32_t rowBytes, uint32_t rows, uint8_t* block) {
    return ReadRows(file, IsRegularFile(file), rowBytes, rows, block, false);
}

namespace {

// The read, with `streamBuffer` (kReadBufferBytes, or null) for the stream
// of a regular file; every path closes the file before it returns.
int ReadBmpFileBuffered(lua_State* L, const char* path, BitmapData* record, char* streamBuffer) {
    Palette palette;
    palette.Clear();
    bool topDown = false;

    FILE* file = OpenFileUtf8(path, "rb");
    if (file == nullptr) return Fail(Failure::CannotOpen, path, nullptr);
    // Rows are read one by one; a larger buffer than stdio's own takes them
    // in fewer system calls. Whether it is a regular file, and its length,
    // are asked once.
    uint64_t regularLength = 0;
    const bool regular = IsRegularFile(file, &regularLength);
    if (regular && streamBuffer != nullptr)
        std::setvbuf(file, streamBuffer, _IOFBF, kReadBufferBytes);

    BmpHeader header;
    if (!ReadBmpHeader(file, &header)) {
        // A folder opens as a stream here and fails its first read; where
        // folders do not open at all it is a file that cannot be opened, and
        // every build says so.
        const bool folder = !regular && std::ferror(file) != 0 && errno == EISDIR;
        return Fail(folder ? Failure::CannotOpen : Failure::Header, path, file);
    }

    uint32_t width = header.width;
    uint32_t height = static_cast<uint32_t>(header.height);
    if (header.height < 0) {
        height = 0u - height;
        topDown = true;
    }

    const DepthInfo depth = LookUpDepth(header.bitCount);
    if (depth.path == Path::Refused) return Fail(Failure::Format, path, file);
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
            if (depth.path == Path::Palette && colorCount == 0)
                return Fail(Failure::Palette, path, file);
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
    if (paletteOffset != kHeaderBytes && !SeekFileTo(file, paletteOffset))
        return Fail(Failure::Palette, path, file);
    if (!ReadPalette(file, colorCount, &palette, entryBytes))
        return Fail(Failure::Palette, path, file);
    // In an OS/2 version 2 header compression 3 is a 1-bit Huffman code and 4
    // is RLE24; neither is decoded, and read as plain rows they would give
    // wrong pixels.
    if (header.kind == HeaderKind::Os2Info2 && (header.compression == 3 || header.compression == 4))
        return Fail(Failure::Compression, path, file);
    // Compression 4 and 5 hold a JPEG or PNG stream, not rows: read as rows
    // they would give a picture of noise reported as read.
    if (depth.path == Path::DirectColor && (header.compression == 4 || header.compression == 5))
        return Fail(Failure::Compression, path, file);

    // Row size and block size, refused when beyond 32 bits.
    uint32_t stride = 0;
    uint32_t blockBytes = 0;
    const uint64_t rowBytes = depth.path == Path::Palette
                                  ? (uint64_t{width} * header.bitCount + 7u) / 8u
                                  : uint64_t{width} * 3u;
    if (!CheckedSize(rowBytes, 1, &stride) || !CheckedSize(stride, height, &blockBytes))
        return Fail(Failure::NoMemory, path, file);

    const uint64_t dataStart = header.dataOffset != 0 ? header.dataOffset : dataFollows;
    Failure early;
    if (FailsBeforeTheBlock(file, regular ? &regularLength : nullptr, header, stride, height,
                            hasMasks ? maskOffset : 0, dataStart, &early))
        return Fail(early, path, file);

    uint8_t* pixels = static_cast<uint8_t*>(ZeroAlloc(blockBytes));
    if (pixels == nullptr) return Fail(Failure::NoMemory, path, file);

    uint32_t masks[3] = {0, 0, 0};
    if (hasMasks) {
        unsigned char bytes[kMaskBytes];
        if (!SeekFileTo(file, maskOffset) || !ReadExactly(bytes, kMaskBytes, file))
            return Fail(Failure::Masks, path, file, pixels);
        for (int i = 0; i < 3; ++i) {
            std::memcpy(&masks[i], bytes + 4 * i, 4);
            if (hostIsBigEndian) masks[i] = SwapBytes32(masks[i]);
        }
    } else if (header.bitCount == 16) {
        masks[0] = 0x7C00u; masks[1] = 0x03E0u; masks[2] = 0x001Fu;
    } else if (header.bitCount == 32) {
        masks[0] = 0x00FF0000u; masks[1] = 0x0000FF00u; masks[2] = 0x000000FFu;
    }

    // The outcome of the move is not examined: a bad offset shows as a short
    // read of the pixel data.
    SeekFileTo(file, dataStart);

    PixelFormat format = depth.path == Path::Palette ? FormatIndexed : FormatRGB;
    bool inPlace = false;          // the rows went straight to their final place
    bool expandedAlready = false;  // 1-, 2- and 4-bit rows (and RLE4) expanded as they were read
    bool expansionFailed = false;  // no block for the expansion
    if (depth.path == Path::DirectColor) {
        if (header.bitCount == 24) {
            bool cancelled = false;
            inPlace = topDown;
            if (!ReadRgb24Rows(L, file, stride, height, pixels, &cancelled, topDown, &regular))
                return Fail(Failure::Data, path, file, pixels);
            if (cancelled) {
                ZeroFree(pixels);
                std::fclose(file);
                return static_cast<int>(ReadStatus::Cancelled);
            }
        } else {
            const uint64_t storedRow = header.bitCount == 16 ? (uint64_t{width} + 1u) / 2u * 4u
                                                             : uint64_t{width} * 4u;
            uint32_t storedBytes = 0;
            if (!CheckedSize(storedRow, height, &storedBytes))
                return Fail(Failure::NoMemory, path, file, pixels);
            // The stored data starts in the block at the file offset's place
            // within a page: the bulk of the read then copies between equally
            // aligned pages, up to several times faster than across them.
            const size_t shift = static_cast<size_t>(dataStart % 4096u);
            uint8_t* work = static_cast<uint8_t*>(WorkAlloc(size_t{storedBytes} + 4096u));
            if (work == nullptr) return Fail(Failure::NoMemory, path, file, pixels);
            const size_t lead = (shift + 4096u - reinterpret_cast<uintptr_t>(work) % 4096u) % 4096u;
            uint8_t* stored = work + lead;
            if (!ReadExactly(stored, storedBytes, file)) {
                WorkFree(work);
                return Fail(Failure::Data, path, file, pixels);
            }
            inPlace = topDown;
            const int converted = ConvertBitfieldRows(L, stored, masks[0], masks[1], masks[2],
                                                      header.bitCount, stride, width, height,
                                                      pixels, topDown);
            WorkFree(work);
            if (converted != 0) {
                ZeroFree(pixels);
                std::fclose(file);
                return static_cast<int>(ReadStatus::Cancelled);
            }
        }
    } else {
        bool decoded = false;
        const Expansion expansion{&pixels, &stride, &expandedAlready, &expansionFailed};
        switch (header.compression) {
            case 0:
                if (header.bitCount < 8 && !TurnsBlackAndWhite(header.bitCount, palette)) {
                    decoded = DecodeExpanding(
                        expansion, width, height,
                        [&] { return ReadRows(file, regular, stride, height, pixels, topDown); },
                        [&](uint8_t* expanded) {
                            return ReadRowsExpanded(file, regular, stride, height, pixels,
                                                    topDown, header.bitCount, width, expanded);
                        });
                } else {
                    decoded = ReadRows(file, regular, stride, height, pixels, topDown);
                }
                inPlace = topDown;
                break;
            case 1: decoded = DecodeRle8Rows(file, stride, height, pixels); break;
            case 2:
                if (header.bitCount == 4) {
                    decoded = DecodeExpanding(
                        expansion, width, height,
                        [&] { return DecodeRle4Rows(file, stride, height, pixels); },
                        [&](uint8_t* expanded) {
                            return DecodeRle4RowsExpanded(file, width, height, expanded);
                        });
                } else {
                    decoded = DecodeRle4Rows(file, stride, height, pixels);
                }
                break;
            default: return Fail(Failure::Compression, path, file, pixels);
        }
        if (!decoded) return Fail(Failure::Data, path, file, pixels);
    }
    std::fclose(file);

    if (expansionFailed) return Fail(Failure::Expansion, path, nullptr, pixels);
    if (header.bitCount == 1 && !expandedAlready)
        format = BlackAndWhiteTest(palette, pixels, blockBytes);

    if (format == FormatIndexed && header.bitCount < 8 && !expandedAlready) {
        bool expanded;
        switch (header.bitCount) {
            case 1: expanded = ExpandBits1To8(&pixels, &stride, width, height); break;
            case 2: expanded = ExpandBits2To8(&pixels, &stride, width, height, format == FormatGray); break;
            default: expanded = ExpandBits4To8(&pixels, &stride, width, height, format == FormatGray); break;
        }
        if (!expanded) return Fail(Failure::Expansion, path, nullptr, pixels);
    }

    if (topDown && !inPlace && !FlipRows(pixels, stride, height))
        return Fail(Failure::NoMemory, path, nullptr, pixels);

    record->Assign(pixels, width, height, stride, static_cast<uint32_t>(header.resolution), format,
                   colorCount, &palette);
    return static_cast<int>(ReadStatus::Done);
}

}  // namespace

int ReadBmpFile(lua_State* L, const char* path, BitmapData* record) {
    // Not on the stack: a CallBack may read another file from within a read,
    // and a host thread's stack may be small. Without it stdio's own buffer
    // serves.
    char* streamBuffer = static_cast<char*>(std::malloc(kReadBufferBytes));
    const int status = ReadBmpFileBuffered(L, path, record, streamBuffer);
    std::free(streamBuffer);
    return status;
}
