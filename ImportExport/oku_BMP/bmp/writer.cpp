// The writer. Layout of what it writes, all fields little-endian:
//   0   "BM", bfSize, two zero words, bfOffBits = 54 + 4 x colours
//   14  40-byte info header: width, positive height (bottom row first),
//       1 plane, bit count, no compression, pixels per metre, colours
//   54  colour table: 4 bytes per entry (blue, green, red, 0)
//   bfOffBits: the rows, bottom row first, each padded with zeros to 4 bytes
#include "bmp/writer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bmp/byte_order.h"
#include "bmp/row_kernels.h"
#include "bmp/sizes.h"
#include "bmp/progress_sink.h"
#include "bmp/tuning.h"
#include "platform/platform.h"

namespace {

using tuning::kGroupBytes;
using tuning::kLongRow;
using tuning::kPage;
using tuning::kPieceGroupBytes;
using tuning::kPieceRows;
using tuning::kPipelineFrom;
using tuning::kStages;

constexpr uint32_t kHeaderBytes = 54;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr const char* kOperation = "ToBMP";

using Failure = WriteFailure;

// Each way a write can fail, its status and its console line.
struct FailureEntry {
    WriteStatus status;
    const char* line;  // printf format; %s is the path
};

constexpr FailureEntry kFailures[] = {
    {WriteStatus::Done, nullptr},
    {WriteStatus::CannotOpen, "Error: can't open '%s'\n"},
    {WriteStatus::Failed, "  BMP WRITE HEADER fail.\n"},
    {WriteStatus::Failed, "  BMP WRITE DATA fail.\n"},
    {WriteStatus::Failed, " unsuported BitmapData's format.\n"},
};

// Drops what was written (the destination stays as it was), then records
// the failure and gives its status.
int Fail(Failure failure, WriteFailure* failed, OutputFile* output) {
    if (output != nullptr) DiscardOutput(output);
    if (failed != nullptr) *failed = failure;
    return static_cast<int>(kFailures[static_cast<int>(failure)].status);
}

bool WriteExactly(const void* bytes, size_t count, FILE* file) {
    // One item of the full length: a write of no bytes counts as failed.
    return count != 0 && std::fwrite(bytes, count, 1, file) == 1;
}

// What each row writer takes from a row of the record.
enum class RowLayout { Rgb24, Bytes8, Bits1 };

uint64_t BytesTaken(RowLayout layout, uint32_t width) {
    switch (layout) {
        case RowLayout::Rgb24: return uint64_t{width} * 3u;
        case RowLayout::Bytes8: return width;
        default: return (uint64_t{width} + 7u) / 8u;
    }
}

uint64_t PaddedLength(uint64_t taken) { return taken + (4u - taken % 4u) % 4u; }

uint64_t OffBits(uint32_t colors) { return kHeaderBytes + uint64_t{4} * colors; }

// The whole file: header, colour table and rows.
uint64_t FileBytes(uint32_t colors, uint32_t height, uint64_t rowLength) {
    return OffBits(colors) + uint64_t{height} * rowLength;
}

// Rows of a regular file go out in groups, one write each (the sizes:
// tuning.h).

// Made-up rows are written in whole pages of the file: the first write takes
// the header and the table from the stream along with the rows up to the
// first page boundary, every later one starts on a boundary and (but the
// last) ends on one, and the bytes past the last boundary wait for the next
// group. The file cache takes such writes in large pieces. The buffer is
// page-aligned as well: the copy from it into the cache runs several times
// slower on some processors when its destination lies a few bytes ahead of
// its source within a page.

uint8_t* PageAligned(uint8_t* block) {
    return block + (kPage - reinterpret_cast<uintptr_t>(block) % kPage) % kPage;
}

// Whole pages for a group and the page carried over before it.
size_t StageBytes(uint32_t group, uint32_t rowLength) {
    return (size_t{group} * rowLength + 2 * kPage - 1) / kPage * kPage;
}

// One row of the record as the file holds it, padding included.
void MakeRow(RowLayout layout, const uint8_t* row, uint8_t* slot, uint32_t width, uint32_t taken,
             uint32_t rowLength) {
    if (layout == RowLayout::Rgb24) {
        // Red, green, blue into blue, green, red: the same reversal of each
        // pixel's bytes as the reader's.
        SwizzleBgrRow(row, slot, width);
    } else {
        std::memcpy(slot, row, taken);
    }
    std::memset(slot + taken, 0, rowLength - taken);
}

// Writes bytes [first, cut) of a stage, whose byte 0 lies on a page boundary
// of the file. With bytes before `first` held by the stream (the header and
// the table), the first page goes into the stream behind them and leaves in
// one write with the rest.
bool WriteStage(FILE* file, const uint8_t* bytes, size_t first, size_t cut) {
    if (cut <= first) return true;
    const size_t lead = first == 0 ? 0 : std::min(cut, kPage) - first;
    if (lead != 0 && !WriteExactly(bytes + first, lead, file)) return false;
    const WritePiece rest{bytes + first + lead, cut - first - lead};
    return rest.count == 0 || WritePieces(file, &rest, 1);
}

// Where a group's bytes start in its stage: at their offset within a page
// of the file. The bytes of the page before them are the end of the group
// before, which did not fill its last page.
size_t LeadOf(uint64_t fileOffset) { return static_cast<size_t>(fileOffset % kPage); }

// The rows of one call, fixed before the first row is made.
struct RowShape {
    RowLayout layout;
    uint32_t width, height, stride, taken, rowLength;
    const uint8_t* pixels;
    uint32_t group;  // rows per write
    uint64_t start;  // file offset of the first row
};

// Rows of large RGB images are made by a second thread while this one
// writes the groups before them, through stages handed to and fro. Other
// rows go through one stage, made and written here (tuning.h says why).

struct Pipeline {
    const RowShape* shape;
    uint32_t count;  // stages in use
    uint8_t* stages[kStages];
    Signal* made;   // a group is ready in its stage
    Signal* freed;  // a stage may be filled again
    std::atomic<bool> stop;
};

// Makes the rows of group g into its stage.
void MakeGroup(const Pipeline& pipe, uint32_t g) {
    const RowShape& r = *pipe.shape;
    const uint32_t first = g * r.group;  // below the height: the callers see to it
    const uint32_t last =
        static_cast<uint32_t>(std::min<uint64_t>(r.height, uint64_t{first} + r.group));
    uint8_t* slot = pipe.stages[g % pipe.count] + LeadOf(r.start + uint64_t{first} * r.rowLength);
    for (uint32_t i = first; i < last; ++i, slot += r.rowLength) {
        // The record's rows are taken last to first, which the processor's
        // own look-ahead follows poorly: a few rows ahead are asked for here.
        constexpr uint32_t kAhead = tuning::kRowsAhead;
        if (i + kAhead < r.height)
            PrefetchRow(r.pixels + static_cast<size_t>(r.height - 1 - i - kAhead) * r.stride,
                        r.taken, false);
        MakeRow(r.layout, r.pixels + static_cast<size_t>(r.height - 1 - i) * r.stride, slot,
                r.width, r.taken, r.rowLength);
    }
}

// The second thread's part: every group but the first, which the writing
// thread makes while this one starts.
void MakeGroups(void* context) {
    Pipeline* pipe = static_cast<Pipeline*>(context);
    const RowShape& r = *pipe->shape;
    for (uint32_t g = 1; uint64_t{g} * r.group < r.height; ++g) {
        Await(pipe->freed);
        if (pipe->stop.load(std::memory_order_acquire)) return;
        MakeGroup(*pipe, g);
        Raise(pipe->made);
    }
}

// Unsigned 32-bit on purpose: for very tall images the product wraps, the
// same on every build.
int32_t PercentAt(uint32_t i, uint32_t height) { return static_cast<int32_t>(i * 100u / height); }

// The rows made up in groups and written in whole pages, through the stages
// of `block`: made by a second thread in three stages when `pipelined` and
// one can be had, else here in one. Progress is stepped after each row as
// the row-by-row write steps it: the rows of a group before its write, its
// last row after.
bool WriteStaged(const ProgressSink& progress, FILE* file, const RowShape& r, uint8_t* block,
                 bool pipelined, bool* cancelled) {
    const size_t stageBytes = StageBytes(r.group, r.rowLength);
    Pipeline pipe{&r, pipelined ? kStages : 1, {}, nullptr, nullptr, {false}};
    for (uint32_t k = 0; k < pipe.count; ++k) pipe.stages[k] = PageAligned(block) + k * stageBytes;
    Worker* worker = nullptr;
    if (pipelined) {
        pipe.made = NewSignal();
        pipe.freed = NewSignal();
        if (pipe.made != nullptr && pipe.freed != nullptr) {
            for (uint32_t k = 1; k < kStages; ++k) Raise(pipe.freed);
            worker = StartWorker(&MakeGroups, &pipe);
        }
    }
    // Alone, this thread makes every group in the one stage, still warm
    // from the write before.
    if (worker == nullptr) pipe.count = 1;
    const uint32_t count = pipe.count;
    bool ok = true;
    ProgressThrottle throttle;
    size_t carried = 0;  // where the bytes past the last page boundary start
    // 64-bit, so that the last group's end cannot wrap.
    for (uint64_t first = 0, g = 0; first < r.height && ok && !*cancelled;
         first += r.group, ++g) {
        uint8_t* stage = pipe.stages[g % count];
        const uint32_t last =
            static_cast<uint32_t>(std::min<uint64_t>(r.height, first + r.group));
        const size_t lead = LeadOf(r.start + first * r.rowLength);
        if (g != 0) {
            // The end of the group before, which did not fill its last page.
            if (worker != nullptr) Await(pipe.made);
            std::memmove(stage, pipe.stages[(g + count - 1) % count] + carried, lead);
            if (worker != nullptr) Raise(pipe.freed);
        }
        if (worker == nullptr || g == 0) MakeGroup(pipe, static_cast<uint32_t>(g));
        uint32_t i = static_cast<uint32_t>(first);
        for (; i + 1 < last && !*cancelled; ++i)
            *cancelled = !throttle.Step(progress, kOperation, PercentAt(i, r.height));
        // Rows not yet written go with the new file, which a cancelled write
        // removes.
        if (*cancelled) break;
        const size_t end = lead + static_cast<size_t>(last - first) * r.rowLength;
        const size_t cut = last == r.height ? end : end / kPage * kPage;
        ok = WriteStage(file, stage, g == 0 ? lead : 0, cut);
        carried = cut;
        if (ok) *cancelled = !throttle.Step(progress, kOperation, PercentAt(i, r.height));
    }
    if (worker != nullptr) {
        pipe.stop.store(true, std::memory_order_release);
        Raise(pipe.freed);
        JoinWorker(worker);
    }
    FreeSignal(pipe.made);
    FreeSignal(pipe.freed);
    return ok;
}

// The rows bottom row first, each padded with zeros to 4 bytes, with
// "ToBMP" progress in steps of 10, through one block obtained once (the
// stages of WriteStaged, or one padded row). Other streams than regular
// files (a pipe, a terminal) get each row as it is ready. True when every
// row was written, and also when the host asked to cancel, which sets
// *cancelled. False when a row cannot be written (a row of no bytes, no
// memory for the block, a row longer than the record's stride).
bool WriteRows(const ProgressSink& progress, FILE* file, RowLayout layout, uint32_t width,
               uint32_t height, uint32_t stride, const uint8_t* pixels, bool* cancelled) {
    *cancelled = false;
    // A row longer than the record's stride would read past its pixels;
    // within the stride it also fits in 32 bits.
    const uint64_t wanted = BytesTaken(layout, width);
    if (wanted > stride) return false;
    const uint32_t taken = static_cast<uint32_t>(wanted);
    uint32_t rowLength = 0;
    if (!CheckedSize(PaddedLength(taken), 1, &rowLength)) return false;
    if (height != 0 && pixels == nullptr) return false;
    const bool regular = rowLength != 0 && height > 1 && IsRegularFile(file);
    const bool longRows =
        regular && layout != RowLayout::Rgb24 && taken == rowLength && rowLength >= kLongRow;
    uint32_t group = 1;
    if (regular) {
        const size_t fit = (longRows ? kPieceGroupBytes : kGroupBytes) / rowLength;
        group = fit < height ? static_cast<uint32_t>(fit) : height;
        if (longRows && group > kPieceRows) group = kPieceRows;
        if (group == 0) group = 1;
    }
    const bool fromRecord = longRows && group > 1;
    uint64_t position = 0;
    const bool staged = group > 1 && !fromRecord && FilePosition(file, &position);
    if (staged) {
        const RowShape shape{layout, width, height, stride, taken, rowLength, pixels, group,
                             position};
        const bool pipelined = layout == RowLayout::Rgb24 &&
                               uint64_t{height} * rowLength >= kPipelineFrom && SecondCpuUsable();
        const uint32_t count = pipelined ? kStages : 1;
        // Stages start a page in.
        uint8_t* block =
            static_cast<uint8_t*>(WorkAlloc(StageBytes(group, rowLength) * count + kPage));
        if (block == nullptr) return false;
        const bool ok = WriteStaged(progress, file, shape, block, pipelined, cancelled);
        WorkFree(block);
        return ok;
    }

    // Rows from the record leave the buffer unused; it is still the one
    // block the writer asks for, whatever the rows.
    uint8_t* buffer = static_cast<uint8_t*>(WorkAlloc(rowLength));
    if (buffer == nullptr) return false;
    WritePiece pieces[kPieceRows];
    uint32_t pending = 0;  // rows from the record not yet written
    bool ok = true;
    ProgressThrottle throttle;
    for (uint32_t i = 0; i < height && ok; ++i) {
        const uint8_t* row = pixels + static_cast<size_t>(height - 1 - i) * stride;
        if (fromRecord) {
            pieces[pending++] = WritePiece{row, rowLength};
            if (pending == group || i + 1 == height) {
                ok = WritePieces(file, pieces, pending);
                pending = 0;
            }
        } else {
            MakeRow(layout, row, buffer, width, taken, rowLength);
            ok = WriteExactly(buffer, rowLength, file);
        }
        if (ok && !throttle.Step(progress, kOperation, PercentAt(i, height))) {
            // Rows of a group not yet written go with the new file, which a
            // cancelled write removes.
            *cancelled = true;
            break;
        }
    }
    WorkFree(buffer);
    return ok;
}

// Dots per inch to dots per metre: resolution x 10000 wrapped to a signed
// 32-bit value, divided by 254 and truncated toward zero.
uint32_t PixelsPerMetre(uint32_t resolution) {
    const int32_t product = static_cast<int32_t>(resolution * 10000u);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(product) / 254.0));
}

// Little-endian fields: the number of values written, 1, or 0 on failure.
size_t WriteLe32(uint32_t value, FILE* file) {
    const uint32_t stored = hostIsBigEndian ? SwapBytes32(value) : value;
    unsigned char bytes[4];
    std::memcpy(bytes, &stored, 4);
    return std::fwrite(bytes, 4, 1, file);
}

size_t WriteLe16(uint16_t value, FILE* file) {
    const uint16_t stored = hostIsBigEndian ? SwapBytes16(value) : value;
    unsigned char bytes[2];
    std::memcpy(bytes, &stored, 2);
    return std::fwrite(bytes, 2, 1, file);
}

// The 14-byte file header and the 40-byte info header for rows of rowLength
// bytes behind a table of `colors` entries; true when all 54 bytes went out.
bool WriteBmpHeader(FILE* file, uint32_t width, uint32_t height, uint32_t rowLength,
                    uint32_t resolution, uint16_t bitCount, uint32_t colors) {
    // Sizes beyond 32 bits cannot be stated; the fields keep their low 32 bits.
    const uint64_t offBits = OffBits(colors);
    const uint64_t fileSize = FileBytes(colors, height, rowLength);
    const uint32_t ppm = PixelsPerMetre(resolution);
    return std::fputc('B', file) != EOF && std::fputc('M', file) != EOF &&
           WriteLe32(static_cast<uint32_t>(fileSize), file) == 1 && WriteLe16(0, file) == 1 &&
           WriteLe16(0, file) == 1 && WriteLe32(static_cast<uint32_t>(offBits), file) == 1 &&
           WriteLe32(kInfoHeaderSize, file) == 1 && WriteLe32(width, file) == 1 &&
           WriteLe32(height, file) == 1 && WriteLe16(1, file) == 1 &&
           WriteLe16(bitCount, file) == 1 && WriteLe32(0, file) == 1 &&
           WriteLe32(0, file) == 1 && WriteLe32(ppm, file) == 1 && WriteLe32(ppm, file) == 1 &&
           WriteLe32(colors, file) == 1 && WriteLe32(0, file) == 1;
}

// The table's `count` entries as blue, green, red, 0, in one write; false
// for an empty table, one beyond 256 entries, or no memory for the block.
bool WritePalette(FILE* file, const Palette& palette) {
    if (palette.count > Palette::kCapacity) return false;
    const size_t bytes = size_t{4} * palette.count;
    uint8_t* block = static_cast<uint8_t*>(WorkAlloc(bytes));
    if (block == nullptr) return false;
    for (uint32_t i = 0; i < palette.count; ++i) {
        const RgbTriple& entry = palette.At(i);
        block[4 * i] = entry.blue;
        block[4 * i + 1] = entry.green;
        block[4 * i + 2] = entry.red;
        block[4 * i + 3] = 0;
    }
    const bool written = WriteExactly(block, bytes, file);
    WorkFree(block);
    return written;
}

}  // namespace

const char* LineOf(WriteFailure failure) { return kFailures[static_cast<int>(failure)].line; }

int WriteBmpFile(const ProgressSink& progress, const char* path, const BitmapData* record,
                 WriteFailure* failure) {
    // The format is settled before the destination is touched.
    RowLayout layout;
    Palette table;
    table.Clear();
    const Palette* written = &table;  // the colour table that goes into the file
    switch (record->format) {
        case FormatRGB:
            layout = RowLayout::Rgb24;
            break;
        case FormatGray:
            layout = RowLayout::Bytes8;
            for (uint32_t i = 0; i < 256; ++i) {
                const uint8_t level = static_cast<uint8_t>(i);
                table.Append(RgbTriple{level, level, level});
            }
            break;
        case FormatBW:
            layout = RowLayout::Bits1;
            table.Append(RgbTriple{0, 0, 0});
            table.Append(RgbTriple{255, 255, 255});
            break;
        case FormatIndexed:
            layout = RowLayout::Bytes8;
            written = &record->palette;
            break;
        default:
            return Fail(Failure::Format, failure, nullptr);
    }
    // The header counts the entries actually written, so that bfOffBits
    // points at the rows.
    const uint32_t colors = written->count;
    const uint64_t rowLength = PaddedLength(BytesTaken(layout, record->width));

    // Width and height are signed fields: 2^31 and beyond cannot be stated
    // (a height would read back as a top-down image of other rows).
    if (record->width > INT32_MAX || record->height > INT32_MAX)
        return Fail(Failure::Header, failure, nullptr);

    OutputFile* output = OpenOutputUtf8(path);
    if (output == nullptr) return Fail(Failure::CannotOpen, failure, nullptr);
    // Rows beyond 32 bits fail below; the reservation would only wrap. A
    // small file gains nothing from it: its cost moves to the file's removal.
    const uint64_t fileBytes = FileBytes(colors, record->height, rowLength);
    if (rowLength <= UINT32_MAX && fileBytes >= tuning::kReserveFrom)
        ReserveOutput(output, fileBytes);
    // The header and the table go through the stream's own buffer; the rows
    // of a regular file go round it, in groups (WriteRows).
    FILE* file = OutputStream(output);

    if (!WriteBmpHeader(file, record->width, record->height, static_cast<uint32_t>(rowLength),
                        record->resolution, static_cast<uint16_t>(record->BitsPerPixel()), colors))
        return Fail(Failure::Header, failure, output);

    if (layout != RowLayout::Rgb24 && !WritePalette(file, *written))
        return Fail(Failure::Data, failure, output);

    bool cancelled = false;
    if (!WriteRows(progress, file, layout, record->width, record->height, record->stride,
                   record->pixels, &cancelled))
        return Fail(Failure::Data, failure, output);
    if (cancelled) {
        DiscardOutput(output);
        return static_cast<int>(WriteStatus::Cancelled);
    }
    // Buffered bytes that cannot be stored show up only here.
    if (!CommitOutput(output)) return Fail(Failure::Data, failure, nullptr);
    return static_cast<int>(WriteStatus::Done);
}
