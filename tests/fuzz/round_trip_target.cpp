// Read, write, read again: every image the reader makes is written, and the
// written file reads back as the same image.
#include <cstdlib>
#include <cstring>

#include "bmp/byte_order.h"
#include "bmp/writer.h"
#include "read_invariants.h"
#include "target_support.h"
#include "targets.h"

namespace {

using testing_bmp::CheckedRead;
using testing_bmp::CurrentMemoryOutput;
using testing_bmp::FreeKeptRecord;
using testing_bmp::ReadAndCheck;

// The resolution survives the trip through pixels per metre when its
// product with 10000 fits the signed 32-bit field; 0 comes back as the
// default of 200.
bool ResolutionSurvives(uint32_t dpi) { return dpi >= 1 && dpi <= 214748; }

std::string Difference(const BitmapData& a, const BitmapData& b) {
    if (a.width != b.width || a.height != b.height) return "geometry";
    if (a.format != b.format) return "format " + std::to_string(a.format) + " became " + std::to_string(b.format);
    if (a.stride != b.stride) return "stride";
    if (std::memcmp(a.pixels, b.pixels, size_t{a.stride} * a.height) != 0) return "pixels";
    if (a.colorCount != b.colorCount || a.palette.count != b.palette.count) return "colour count";
    if (std::memcmp(a.palette.entries, b.palette.entries, sizeof(RgbTriple) * a.palette.count) != 0)
        return "palette";
    if (ResolutionSurvives(a.resolution) && a.resolution != b.resolution)
        return "resolution " + std::to_string(a.resolution) + " became " + std::to_string(b.resolution);
    return "";
}

}  // namespace

int RoundTripTarget(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The byte-order flag holds for the write and the second read too; a
    // cancel request is left to the reader target.
    fuzz_support::ApplyControl(static_cast<uint8_t>(data[size - 1] & 1u));
    const ProgressSink progress = fuzz_support::TargetSink();
    BitmapData* first = nullptr;
    const CheckedRead r = ReadAndCheck(progress, data, size - 1, false, &fuzz_support::Console(), &first);
    if (!r.fault.empty()) fuzz_support::Finding(r.fault);
    if (first == nullptr) {
        fuzz_support::ResetControl();
        return r.status;
    }

    const int64_t live = platformSeam.liveBlocks;
    const int written = WriteBmpFileReporting(progress, testing_bmp::kMemoryOutputPath, first);
    const std::string line = fuzz_support::Console().Take();
    // 2^31 rows (a top-down file of height INT32_MIN) cannot be stated in
    // the header that would be written: refused before any row.
    if (first->height > INT32_MAX) {
        if (written != -1 || line != "  BMP WRITE HEADER fail.\n")
            fuzz_support::Finding("an image of 2^31 rows written with status " + std::to_string(written));
        FreeKeptRecord(first);
        fuzz_support::ResetControl();
        return r.status;
    }
    // An RLE image may have rows of no pixels; a row of no bytes cannot be
    // written, and the writer says so.
    if (first->width == 0 && first->height != 0) {
        if (written != -1 || line != "  BMP WRITE DATA fail.\n")
            fuzz_support::Finding("an image of width 0 written with status " + std::to_string(written));
        FreeKeptRecord(first);
        fuzz_support::ResetControl();
        return r.status;
    }
    // The writer takes a row buffer before the first row, also for an image
    // of no rows; one beyond the fuzzers' allocation limit is refused.
    const uint64_t rowBytes = first->format == FormatRGB ? uint64_t{first->width} * 3u
                              : first->format == FormatBW ? first->stride
                                                           : first->width;
    if (written == -1 && (rowBytes + 3u) / 4u * 4u > platformSeam.allocLimit) {
        FreeKeptRecord(first);
        fuzz_support::ResetControl();
        return r.status;
    }
    if (written != 0) fuzz_support::Finding("an image read cannot be written: " + line);
    if (platformSeam.liveBlocks != live) fuzz_support::Finding("the write left a block behind");

    testing_bmp::MemoryOutput& out = CurrentMemoryOutput();
    BitmapData* second = nullptr;
    const CheckedRead again = ReadAndCheck(progress, reinterpret_cast<const uint8_t*>(out.buffer), out.size,
                                           false, &fuzz_support::Console(), &second);
    if (!again.fault.empty()) fuzz_support::Finding("reading what was written: " + again.fault);
    if (second == nullptr)
        fuzz_support::Finding("what was written does not read: status " + std::to_string(again.status));
    const std::string difference = Difference(*first, *second);
    if (!difference.empty()) fuzz_support::Finding("the image changed on the way: " + difference);

    FreeKeptRecord(first);
    FreeKeptRecord(second);
    std::free(out.buffer);
    out = testing_bmp::MemoryOutput{};
    fuzz_support::ResetControl();
    return r.status;
}
