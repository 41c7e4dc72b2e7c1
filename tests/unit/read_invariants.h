// What every read must keep, whatever the bytes: a known status with its own
// console line (or none), the record untouched unless the read succeeded, a
// well-formed record when it did, and no block left behind. Shared by the
// corruption sweep, the fault tests and the fuzz targets; a broken invariant
// is returned as a text so that each caller reports it its own way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bmp/reader.h"
#include "bridge/console_line.h"
#include "image/bitmap_data.h"
#include "memory_file.h"
#include "platform/platform.h"

namespace testing_bmp {

// Points stderr at a memory buffer for as long as it lives, so that many
// reads can be checked for their console lines without the noise.
// Sanitizer reports do not go through stderr and still show.
struct CapturedConsole {
    FILE* saved;
    FILE* stream;
    char* buffer = nullptr;
    size_t length = 0;

    CapturedConsole() : saved(stderr), stream(open_memstream(&buffer, &length)) {
        if (stream != nullptr) stderr = stream;
    }
    ~CapturedConsole() {
        stderr = saved;
        if (stream != nullptr) std::fclose(stream);
        std::free(buffer);
    }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    // What was written since the last call.
    std::string Take() {
        if (stream == nullptr) return "";
        std::fflush(stream);
        std::string text(buffer, length);
        std::rewind(stream);
        std::fflush(stream);
        return text;
    }
};

// Whether `line` is a console line that a read ending with `status` may
// write; the path is the memory path of the sweep and the fuzzers.
inline bool LineFitsStatus(int status, const std::string& line) {
    const std::string path = kMemoryPath;
    switch (status) {
        case 0: case 1: return line.empty();
        case -1:
            return line.empty() || line == "BMP READ HEADER FAIL.\n" ||
                   line == "Error: Unsuported BMP format\n" || line == "BMP READ PALETTE FAIL.\n" ||
                   line == "BMP READ DATA FAIL.\n" || line == "Unsupported compresion of BMP file.\n";
        case -3:
            return line == "Error: can't open '" + path + "'\n" ||
                   line == "Error: can't read file '" + path + "'\n";
        case -4: return line == "Memory full.\n";
        default: return false;
    }
}

// The bytes a record of this format and width keeps per row.
inline bool StrideFits(const BitmapData& r) {
    switch (r.format) {
        case FormatRGB: return uint64_t{r.stride} == uint64_t{r.width} * 3u;
        case FormatIndexed: return r.stride == r.width;
        case FormatBW: return r.stride == (uint64_t{r.width} + 7u) / 8u;
        default: return false;
    }
}

struct CheckedRead {
    int status = 0;
    std::string fault;  // empty when every invariant held
    std::string console;
    uint32_t edgeBytes = 0;  // the first and last pixel byte, read to test the block's length
};

// Reads `data` through the memory opener into a fresh record and checks the
// invariants. `cancelPossible`: a cancel request may have been made, so
// status 1 is allowed. With `keep`, a record read without fault is handed
// over there (free it with FreeKeptRecord) instead of being freed.
inline CheckedRead ReadAndCheck(const ProgressSink& progress, const uint8_t* data, size_t size,
                                bool cancelPossible, CapturedConsole* console,
                                BitmapData** keep = nullptr) {
    CheckedRead out;
    SetMemoryInput(data, size);
    const int64_t liveBefore = platformSeam.liveBlocks;
    BitmapData* record = static_cast<BitmapData*>(std::calloc(1, sizeof(BitmapData)));
    record->Init();
    BitmapData before;
    std::memcpy(&before, record, sizeof before);

    out.status = ReadBmpFileReporting(progress, kMemoryPath, record);
    out.console = console->Take();

    if (!LineFitsStatus(out.status, out.console))
        out.fault = "status " + std::to_string(out.status) + " with console '" + out.console + "'";
    else if (out.status == 1 && !cancelPossible)
        out.fault = "cancelled without a cancel request";
    else if (out.status != 0 && std::memcmp(record, &before, sizeof before) != 0)
        out.fault = "record changed by a failed read";
    else if (out.status == 0) {
        const BitmapData& r = *record;
        if (r.pixels == nullptr) out.fault = "success without pixels";
        else if (!StrideFits(r)) out.fault = "stride " + std::to_string(r.stride) + " for format " +
                                              std::to_string(r.format) + " width " +
                                              std::to_string(r.width);
        else if (r.palette.count > Palette::kCapacity) out.fault = "palette beyond 256";
        else if (r.format == FormatIndexed ? r.colorCount != r.palette.count
                                           : (r.colorCount != 0 || r.palette.count != 0))
            out.fault = "colour count does not match the palette";
        else if (r.height != 0 && r.stride != 0) {
            // A block shorter than its rows shows as a sanitizer report here.
            const uint64_t bytes = uint64_t{r.stride} * r.height;
            out.edgeBytes = static_cast<uint32_t>(r.pixels[0] + r.pixels[bytes - 1]);
        }
    }
    // A kept record still holds its pixel block.
    const bool kept = keep != nullptr && out.status == 0 && out.fault.empty();
    if (kept) {
        *keep = record;
    } else {
        if (out.status == 0) ZeroFree(record->pixels);
        std::free(record);
    }
    const int64_t leftBehind = platformSeam.liveBlocks - liveBefore - (kept ? 1 : 0);
    if (out.fault.empty() && leftBehind != 0)
        out.fault = std::to_string(leftBehind) + " blocks left behind";
    return out;
}

// Frees a record handed over by ReadAndCheck.
inline void FreeKeptRecord(BitmapData* record) {
    if (record == nullptr) return;
    ZeroFree(record->pixels);
    std::free(record);
}

}  // namespace testing_bmp
