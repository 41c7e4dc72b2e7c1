// oku_bench: decodes and encodes the same BMP files with our codec and with
// the peer libraries a user would otherwise pick, in the regimes a user
// meets, and prints the medians, the ratios to the fastest peer and to this
// machine's floor, the goals beside each row, and peak resident memory.
//
//   oku_bench [--smoke] [--sizes WxH,...] [--regime LIST] [--only TEXT] [--runs N]
//             [--child-runs N] [--idle-wait S] [--batch N] [--dir DIR]
//             [--encode-sizes WxH,...] [--figures FILE] [--linux FILE]
//   oku_bench --thresholds [--sizes WxH]
//
// --thresholds prints, for an image of the (first) size, what each figure
// of bmp/tuning.h would choose, and runs nothing: for measuring them again
// on another machine.
//
// Regimes of a decode, each row naming its own:
//   b2b      back to back in one process: the median of N runs after a
//            warm-up, every contender of a row in turn within each run, each
//            call freeing what it made inside its time (ours as a script's
//            Delete does);
//   first    the first read in a fresh process of this program (started
//            again, not forked), its libraries loaded, nothing read yet;
//   idle     in that process, the next read after what every contender
//            keeps has gone back: our kept blocks and the C library's free
//            heap given back at once, or, with --idle-wait S, after S seconds
//            of sleep (longer than our keep, so that it lapses by itself);
//   process  a whole process that reads the file once, from its creation to
//            its end as its parent sees it;
//   exit     of that process, the time from its last stamp in main to the
//            parent seeing it end: what leaving costs.
// Every contender runs with the C library's allocator as a host leaves it:
// nothing here tunes malloc. The floor of a decode is a read of the file
// into a warm buffer plus a copy of our output size into a new block (fresh
// pages), and "warm" the same copy into a block kept from the call before;
// of an encode, one write of the whole file. Goals are bounds on ratios
// printed beside each row; a missed goal is reported, never an error.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_os.h"
#include "bmp/byte_source.h"
#include "bmp/decoders.h"
#include "bmp/reader.h"
#include "bmp/tuning.h"
#include "bridge/lua_api.h"
#include "bridge/methods.h"
#include "bridge/progress.h"
#include "bridge/script_functions.h"
#include "image/bitmap_data.h"
#include "inputs.h"
#include "peers.h"
#include "platform/platform.h"

#if __has_include("bmp/writer.h")
#include "bmp/writer.h"
#define OKU_BENCH_HAS_WRITER 1
#endif

extern "C" {
#include <lualib.h>
}

namespace {

using benchos::NowMs;
using inputs::Content;
using inputs::Kind;

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

std::string SizeName(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }
uint64_t Pixels(Size s) { return uint64_t{s.width} * s.height; }

#ifdef _WIN32
const bool kWindows = true;
#else
const bool kWindows = false;
#endif

struct Options {
    std::vector<Size> sizes;
    std::vector<Size> encodeSizes;
    int runs = 15;
    int childRuns = 3;
    uint32_t batch = 2000;
    uint32_t batchSide = 64;
    double idleWait = 0;  // 0: kept memory given back at once
    bool smoke = false;   // figures printed, never judged
    std::string dir = "bench-data";
    std::string only;     // run only the rows whose label contains this
    std::vector<std::string> regimes;  // empty: all
    std::string figures;  // where our decode figures are written
    std::string linuxFigures;  // the Linux module's figures to set beside ours
    bool thresholds = false;  // print what the tuning figures choose, run nothing
};

// Contender columns, in table order; the peers follow ours.
enum Column { kFloor, kWarm, kOurs, kFreeImage, kSdl, kStb, kOpenCv, kColumns };
const int kFirstPeer = kFreeImage;
const char* const kColumnNames[kColumns] = {"floor", "warm", "ours", "FreeImage", "SDL2", "stb", "OpenCV"};
const char* const kColumnKeys[kColumns] = {"floor", "warm", "ours", "freeimage", "sdl2", "stb", "opencv"};

bool Available(int c) {
    switch (c) {
        case kFreeImage: return peers::Has(peers::Peer::FreeImage);
        case kSdl: return peers::Has(peers::Peer::Sdl);
        case kStb: return peers::Has(peers::Peer::Stb);
        case kOpenCv: return peers::Has(peers::Peer::OpenCv);
        default: return true;
    }
}

const Content kContents[] = {Content::Blocks, Content::Photo, Content::Screen};

enum class GoalKind {
    Peer,       // ours / fastest peer
    Floor,      // ours / floor (fresh)
    Sdl,        // ours / SDL2
    Linux,      // ours / the Linux module's figure of the same row
    ExitOver,   // ours - floor, in ms
};

struct Goal {
    GoalKind kind;
    double limit;
};

struct Row {
    std::string regime;
    std::string label;
    std::string size;
    std::vector<Goal> goals;
    double memoryLimit = 0;    // peak / pixel bytes bound; 0: not judged
    uint64_t pixelBytes = 0;   // what our record holds
    uint32_t perCall = 1;      // files per call: figures are per file
    double linuxMs = -1;       // the Linux module's figure of this row
    std::function<bool()> run[kColumns];
    // Set-up before each call, outside its time (removing the file that
    // the call before wrote); none where empty.
    std::function<void()> before[kColumns];
    bool ok[kColumns] = {};
    double ms[kColumns] = {};
    long peakKiB[kColumns] = {};
};

void ClearFigures(Row& row) {
    for (int c = 0; c < kColumns; ++c) {
        row.ok[c] = false;
        row.ms[c] = -1;
        row.peakKiB[c] = -1;
    }
}

double Median(std::vector<double>& samples) {
    if (samples.empty()) return -1;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void Measure(Row& row, int runs, bool memory) {
    const auto prepare = [&row](int c) {
        if (row.before[c]) row.before[c]();
    };
    ClearFigures(row);
    for (int c = 0; c < kColumns; ++c) {
        if (!row.run[c]) continue;
        prepare(c);
        row.ok[c] = row.run[c]();
    }
    std::vector<double> samples[kColumns];
    for (int r = 0; r < runs; ++r) {
        // Rotating the order keeps any one contender from always going first.
        for (int i = 0; i < kColumns; ++i) {
            const int c = (i + r) % kColumns;
            if (!row.ok[c]) continue;
            prepare(c);
            const double start = NowMs();
            row.run[c]();
            samples[c].push_back(NowMs() - start);
        }
    }
    for (int c = 0; c < kColumns; ++c) {
        if (!row.ok[c]) continue;
        row.ms[c] = Median(samples[c]) / row.perCall;
        if (!memory) continue;
        prepare(c);
        row.peakKiB[c] = benchos::PeakKiB(row.run[c]);
    }
}

// --- printing --------------------------------------------------------------

std::string Ms(double ms) {
    char text[32];
    if (ms < 0) return "-";
    if (ms >= 100) std::snprintf(text, sizeof text, "%.0f", ms);
    else if (ms >= 10) std::snprintf(text, sizeof text, "%.1f", ms);
    else if (ms >= 1) std::snprintf(text, sizeof text, "%.2f", ms);
    else std::snprintf(text, sizeof text, "%.4f", ms);
    return text;
}

std::string Ratio(double r) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", r);
    return text;
}

std::string MiB(long kib) {
    if (kib < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024.0);
    return text;
}

struct Verdicts {
    bool judge = true;  // false: no verdicts at all (the smoke run)
    int met = 0;
    int missed = 0;
    std::vector<std::string> missedRows;
};

// The columns this build has, in order.
std::vector<int> Shown() {
    std::vector<int> shown;
    for (int c = 0; c < kColumns; ++c)
        if (Available(c)) shown.push_back(c);
    return shown;
}

void PrintHeader() {
    std::printf("%-9s %-8s %-30s", "size", "regime", "operation");
    for (int c : Shown()) std::printf(" %9s", kColumnNames[c]);
    std::printf("  %-20s %-10s %-10s %-16s %-16s %s\n", "ours/fastest peer", "ours/floor",
                "ours/warm", "peak ours MiB", "peak peers MiB", "goals");
}

void PrintRow(const Row& row, Verdicts& verdicts) {
    int fastest = -1;
    for (int c = kFirstPeer; c < kColumns; ++c)
        if (row.ok[c] && row.ms[c] > 0 && (fastest < 0 || row.ms[c] < row.ms[fastest])) fastest = c;
    const bool ours = row.ok[kOurs];
    const auto ratioTo = [&row, ours](int c) {
        return ours && c >= 0 && row.ok[c] && row.ms[c] > 0 ? row.ms[kOurs] / row.ms[c] : -1.0;
    };

    std::string peerRatio = "-";
    if (ratioTo(fastest) >= 0) peerRatio = Ratio(ratioTo(fastest)) + " (" + kColumnNames[fastest] + ")";
    const std::string floorRatio = ratioTo(kFloor) >= 0 ? Ratio(ratioTo(kFloor)) : "-";
    const std::string warmRatio = ratioTo(kWarm) >= 0 ? Ratio(ratioTo(kWarm)) : "-";

    bool anyMissed = false;
    std::string goals;
    for (const Goal& goal : row.goals) {
        double judged = -1;
        std::string text;
        switch (goal.kind) {
            case GoalKind::Peer:
                judged = ratioTo(fastest);
                text = "peer<=" + Ratio(goal.limit);
                break;
            case GoalKind::Floor:
                judged = ratioTo(kFloor);
                text = "floor<=" + Ratio(goal.limit);
                break;
            case GoalKind::Sdl:
                judged = ratioTo(kSdl);
                text = "SDL2<=" + Ratio(goal.limit) + (judged >= 0 ? "(" + Ratio(judged) + ")" : "");
                break;
            case GoalKind::Linux:
                judged = ours && row.linuxMs > 0 ? row.ms[kOurs] / row.linuxMs : -1;
                text = "Linux<=" + Ratio(goal.limit) + (judged >= 0 ? "(" + Ratio(judged) + ")" : "");
                break;
            case GoalKind::ExitOver:
                judged = ours && row.ok[kFloor] ? std::max(0.0, row.ms[kOurs] - row.ms[kFloor]) : -1;
                text = "+floor<=" + Ms(goal.limit) + "ms" + (judged >= 0 ? "(+" + Ms(judged) + ")" : "");
                break;
        }
        // A bound with nothing to set ours against (no peer reads the kind
        // in this build) is shown, not judged; ours failing misses it.
        if (verdicts.judge && judged < 0 && ours) {
            text += " n/a";
        } else if (verdicts.judge) {
            const bool met = judged >= 0 && judged <= goal.limit;
            text += met ? " met" : " MISSED";
            ++(met ? verdicts.met : verdicts.missed);
            if (!met) {
                anyMissed = true;
                verdicts.missedRows.push_back(row.size + " " + row.regime + " " + row.label + ": " + text);
            }
        }
        goals += (goals.empty() ? "" : ", ") + text;
    }

    std::string memory = "-";
    if (ours && row.peakKiB[kOurs] >= 0 && row.pixelBytes > 0) {
        const double share = static_cast<double>(row.peakKiB[kOurs]) * 1024.0 /
                             static_cast<double>(row.pixelBytes);
        memory = MiB(row.peakKiB[kOurs]) + " (" + Ratio(share) + "x)";
        if (row.memoryLimit > 0 && verdicts.judge) {
            const bool met = share <= row.memoryLimit;
            memory += met ? " ok" : " OVER";
            ++(met ? verdicts.met : verdicts.missed);
            if (!met)
                verdicts.missedRows.push_back(row.size + " " + row.regime + " " + row.label +
                                              ": peak memory " + Ratio(share) + "x");
        }
    }
    std::string peersMemory;
    bool anyPeak = false;
    for (int c = kFirstPeer; c < kColumns; ++c) {
        if (!Available(c)) continue;
        peersMemory += (peersMemory.empty() ? "" : "/") + MiB(row.peakKiB[c]);
        anyPeak = anyPeak || row.peakKiB[c] >= 0;
    }
    std::printf("%-9s %-8s %-30s", row.size.c_str(), row.regime.c_str(), row.label.c_str());
    for (int c : Shown())
        std::printf(" %9s", c == kOurs && !ours && row.run[kOurs] ? "FAILS" : Ms(row.ms[c]).c_str());
    std::printf("  %-20s %-10s %-10s %-16s %-16s %s%s\n", peerRatio.c_str(), floorRatio.c_str(),
                warmRatio.c_str(), memory.c_str(), anyPeak ? peersMemory.c_str() : "-",
                goals.empty() ? "-" : goals.c_str(), anyMissed ? "  <-- missed" : "");
    std::fflush(stdout);
}

// --- our codec -------------------------------------------------------------

// The Lua state of the row that reads through FromBMP from a script: a host
// with an empty CallBack, the image metatable and the script functions.
lua_State* NewHostState() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_newmetatable(L, "LBitmapData");
    FillImageMetatable(L, -1);
    lua_pop(L, 1);
    luaL_dostring(L, "function CallBack(text) end");
    lua_pushcclosure(L, FromBMP, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "FromBMP");
    return L;
}

// What the codec is handed: the bridge's progress rules, the cancel poll
// among them, with the texts going nowhere.
ProgressSink BenchSink() {
    static ProgressTexts dropped{nullptr, [](void*, const char*) {}};
    return TextProgressSink(&dropped);
}

bool OursDecode(const char* path) {
    BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
    if (record == nullptr) return false;
    record->Init();
    const int status = ReadBmpFile(BenchSink(), path, record);
    BitmapData::Destroy(record);
    return status == 0;
}

uint64_t OursPixelBytes(const char* path) {
    BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
    if (record == nullptr) return 0;
    record->Init();
    uint64_t bytes = 0;
    if (ReadBmpFile(BenchSink(), path, record) == 0) bytes = uint64_t{record->stride} * record->height;
    BitmapData::Destroy(record);
    return bytes;
}

// Reads the whole file into a warm buffer, then copies `outputBytes` of it
// into a block, as every decoder must at least do: a fresh block each call
// (pages the system must give again), or with `warm` one kept from the call
// before.
struct Floor {
    // The read buffer is not zeroed first: in a fresh process that would
    // be a pass over the file's size that no decoder makes.
    uint8_t* buffer = nullptr;
    size_t bufferBytes = 0;
    uint8_t* kept = nullptr;
    uint64_t keptBytes = 0;

    Floor() = default;
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    ~Floor() {
        std::free(buffer);
        std::free(kept);
    }

    bool Decode(const char* path, uint64_t outputBytes, bool warm = false) {
        FILE* file = OpenFileUtf8(path, "rb");
        if (file == nullptr) return false;
        uint64_t length = 0;
        if (!FileLength(file, &length) || length == 0) {
            std::fclose(file);
            return false;
        }
        const size_t size = static_cast<size_t>(length);
        if (bufferBytes < size) {
            std::free(buffer);
            buffer = static_cast<uint8_t*>(std::malloc(size));
            bufferBytes = buffer == nullptr ? 0 : size;
        }
        const bool read = buffer != nullptr && std::fread(buffer, size, 1, file) == 1;
        std::fclose(file);
        if (!read) return false;
        const size_t bytes = static_cast<size_t>(outputBytes == 0 ? 1 : outputBytes);
        uint8_t* block = nullptr;
        if (warm) {
            if (keptBytes < bytes) {
                std::free(kept);
                kept = static_cast<uint8_t*>(std::malloc(bytes));
                keptBytes = kept == nullptr ? 0 : bytes;
            }
            block = kept;
        } else {
            block = static_cast<uint8_t*>(std::malloc(bytes));
        }
        if (block == nullptr) return false;
        for (uint64_t done = 0; done < outputBytes;) {
            const size_t part = static_cast<size_t>(std::min<uint64_t>(size, outputBytes - done));
            std::memcpy(block + done, buffer, part);
            done += part;
        }
        // Keeps the copy from being optimised away.
        volatile uint8_t sink = block[outputBytes == 0 ? 0 : outputBytes - 1];
        (void)sink;
        if (!warm) std::free(block);
        return true;
    }
};
bool WriteWhole(const char* path, const inputs::Bytes& bytes) { return inputs::WriteFile(path, bytes); }

// What the goals of a kind are drawn from.
enum class Family { Deep, Rgb16, Pal8, Pal4, Pal2, Bw1, Rle };

struct DecodeCase {
    Kind kind;
    const char* name;
    const char* label;
    Family family;
    double memoryLimit;

    // Bytes of one row of the record the file gives.
    uint64_t bytesPerRow(uint32_t width) const {
        switch (kind) {
            case Kind::Bw1: return (uint64_t{width} + 7) / 8;
            case Kind::Pal8: case Kind::Pal4: case Kind::Pal2: case Kind::Rle8: case Kind::Rle4:
                return width;
            default: return uint64_t{width} * 3;
        }
    }
};

const DecodeCase kDecodeCases[] = {
    {Kind::Rgb24, "rgb24", "decode 24-bit", Family::Deep, 1.1},
    {Kind::Rgb24TopDown, "rgb24-topdown", "decode 24-bit top-down", Family::Deep, 1.1},
    {Kind::Rgb32, "rgb32", "decode 32-bit", Family::Deep, 2.5},
    {Kind::Rgb32Fields, "rgb32-fields", "decode 32-bit fields", Family::Deep, 2.5},
    {Kind::Rgb16, "rgb16", "decode 16-bit 5-5-5", Family::Rgb16, 2.5},
    {Kind::Pal8, "pal8", "decode 8-bit", Family::Pal8, 1.1},
    {Kind::Pal4, "pal4", "decode 4-bit", Family::Pal4, 1.1},
    {Kind::Pal2, "pal2", "decode 2-bit", Family::Pal2, 1.1},
    {Kind::Bw1, "bw1", "decode 1-bit", Family::Bw1, 1.1},
    {Kind::Rle8, "rle8", "decode RLE8", Family::Rle, 1.1},
    {Kind::Rle4, "rle4", "decode RLE4", Family::Rle, 1.1},
};

const char* FetchName(RowFetch fetch) {
    switch (fetch) {
        case RowFetch::Direct: return "straight into place";
        case RowFetch::Staged: return "staged";
        default: return "through the buffer";
    }
}

const char* YesNo(bool yes) { return yes ? "yes" : "no"; }

// What the figures of bmp/tuning.h choose for a w x h image read from and
// written to a regular file.
void PrintThresholds(uint32_t w, uint32_t h) {
    using namespace tuning;
    std::printf("== what bmp/tuning.h chooses for a %ux%u image (regular files)\n", w, h);
    std::printf("read, uncompressed rows:\n");
    // 2- and 4-bit rows (and 1-bit rows of other colours than black and
    // white) are expanded as they are read, out of the source's buffer.
    for (uint32_t bits : {1u, 8u}) {
        const uint32_t rowBytes = static_cast<uint32_t>((uint64_t{w} * bits + 7) / 8);
        const uint64_t block = uint64_t{rowBytes} * h;
        const RowTarget bottomUp{nullptr, rowBytes, h, false};
        const RowTarget topDown{nullptr, rowBytes, h, true};
        const RowFetch fetch = RowFetchFor(true, bottomUp);
        std::printf("  %s, rows of %u bytes: bottom-up %s, top-down %s",
                    bits == 1 ? "1-bit black and white" : "8-bit", rowBytes, FetchName(fetch),
                    FetchName(RowFetchFor(true, topDown)));
        if (fetch == RowFetch::Staged)
            std::printf("; staged rows copied past the cache (block >= %zu): %s",
                        kStreamedCopyBytes, YesNo(block >= kStreamedCopyBytes));
        std::printf("\n");
    }
    std::printf("  1-, 2- and 4-bit pixels expanded as read, past the cache (block >= %zu): %s\n",
                kStreamedBlockBytes, YesNo(uint64_t{w} * h >= kStreamedBlockBytes));
    for (uint32_t bits : {16u, 32u}) {
        const uint64_t storedRow = bits == 16 ? (uint64_t{w} + 1) / 2 * 4 : uint64_t{w} * 4;
        const size_t stripe = BitfieldStripeBytes(bits, w, h);
        std::printf("  %u-bit: stripes of %zu bytes (%llu rows; figure %zu)\n", bits, stripe,
                    static_cast<unsigned long long>(storedRow == 0 ? 0 : stripe / storedRow),
                    kBitfieldStripeBytes);
    }
    std::printf("  source buffer %zu bytes, first read of a large file %zu, RLE8 window %zu\n",
                kSourceBufferBytes, kHeadBytes, kRleWindow);
    std::printf("write:\n");
    for (uint32_t bits : {1u, 8u, 24u}) {
        const uint64_t taken = (uint64_t{w} * bits + 7) / 8;
        const uint64_t row = (taken + 3) / 4 * 4;
        const uint64_t colors = bits == 24 ? 0 : bits == 8 ? 256 : 2;
        const uint64_t file = 54 + 4 * colors + row * h;
        const bool fromRecord = bits != 24 && taken == row && row >= kLongRow;
        const uint64_t groupBytes = fromRecord ? kPieceGroupBytes : kGroupBytes;
        uint64_t group = row == 0 ? 1 : std::min<uint64_t>(groupBytes / row, h);
        if (fromRecord) group = std::min<uint64_t>(group, kPieceRows);
        std::printf("  %u-bit, rows of %llu bytes: storage reserved (file >= %llu): %s; rows %s, "
                    "%llu a write; second thread (>= %llu row bytes): %s\n",
                    bits, static_cast<unsigned long long>(row),
                    static_cast<unsigned long long>(kReserveFrom), YesNo(file >= kReserveFrom),
                    fromRecord ? "from the record" : "made up in a stage",
                    static_cast<unsigned long long>(std::max<uint64_t>(group, 1)),
                    static_cast<unsigned long long>(kPipelineFrom),
                    YesNo(bits == 24 && row * h >= kPipelineFrom));
    }
}

// Where the peers pay for fresh pages back to back, and where the fastest
// of them sits at the read-and-copy floor.
bool Large(Size s) { return Pixels(s) >= uint64_t{6000} * 4000; }
bool Mid(Size s) { return !Large(s) && Pixels(s) >= uint64_t{1000} * 1000; }

std::vector<Goal> DecodeGoals(const DecodeCase& c, Size size, const std::string& regime,
                              bool againstLinux) {
    if (regime == "exit") return {{GoalKind::ExitOver, 0.2}};
    if (regime == "process") return {};
    std::vector<Goal> goals;
    if (kWindows) {
        goals.push_back({GoalKind::Peer, 0.3});
        if (regime == "b2b" && c.family == Family::Pal4 && Mid(size)) goals.push_back({GoalKind::Floor, 1.2});
        if (againstLinux && regime == "b2b") goals.push_back({GoalKind::Linux, 1.3});
        if (againstLinux && regime == "first") goals.push_back({GoalKind::Linux, 1.1});
        return goals;
    }
    if (!Large(size) && !Mid(size)) return goals;
    if (c.family == Family::Rle) return {{GoalKind::Peer, 0.25}};
    if (regime != "b2b") return {{GoalKind::Peer, 1.0}};
    switch (c.family) {
        case Family::Deep: goals.push_back({GoalKind::Peer, Large(size) ? 0.5 : 1.0}); break;
        case Family::Rgb16: goals.push_back({GoalKind::Peer, Large(size) ? 0.75 : 1.2}); break;
        case Family::Pal8: case Family::Bw1: goals.push_back({GoalKind::Peer, 1.0}); break;
        // FreeImage keeps 4-bit pixels packed: between the peers' ground our
        // own read-and-expand floor is the measure.
        case Family::Pal4:
            goals.push_back(Large(size) ? Goal{GoalKind::Peer, 1.0} : Goal{GoalKind::Floor, 1.2});
            break;
        case Family::Pal2: goals.push_back({GoalKind::Sdl, 0.05}); break;
        case Family::Rle: break;
    }
    return goals;
}

// One decode by the contender of column `c`; the floor copies `bytes`.
bool Decode(int c, const char* path, uint64_t bytes, Floor& floor) {
    switch (c) {
        case kFloor: return floor.Decode(path, bytes);
        case kWarm: return floor.Decode(path, bytes, true);
        case kOurs: return OursDecode(path);
        case kFreeImage: return peers::FreeImageDecode(path);
        case kSdl: return peers::SdlDecode(path);
        case kStb: return peers::StbDecode(path);
        case kOpenCv: return peers::OpenCvDecode(path);
        default: return false;
    }
}

int ColumnByKey(const std::string& key) {
    for (int c = 0; c < kColumns; ++c)
        if (key == kColumnKeys[c]) return c;
    return -1;
}

// --- the child processes ---------------------------------------------------

// `oku_bench --child read COLUMN PATH BYTES WAIT`: the first decode of a
// fresh process, then one after what is kept has gone back (WAIT seconds of
// sleep, or given back at once when 0); prints both times and the peak the
// first added. `--child process COLUMN PATH BYTES`: one decode, then the
// stamp of leaving main. `--child churn`: a busy folder of events.
int ChildMain(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "churn") {
        benchos::ChurnSemaphores();
        return 0;
    }
    if (argc < 6) return 2;
    const int column = ColumnByKey(argv[3]);
    const char* path = argv[4];
    const uint64_t bytes = std::strtoull(argv[5], nullptr, 10);
    if (column < 0) return 2;
    peers::Start();
    if (mode == "process") {
        // What the floor holds goes before the stamp, as every decoder's
        // image does: leaving is then measured with nothing kept.
        {
            Floor floor;
            if (!Decode(column, path, bytes, floor)) return 1;
        }
        const double stamp = NowMs();
        std::printf("%.6f\n", stamp);
        std::fflush(stdout);
        return 0;
    }
    if (mode != "read" || argc < 7) return 2;
    Floor floor;
    const double wait = std::atof(argv[6]);
    benchos::ResetPeak();
    const long before = benchos::ProcessPeakKiB();
    double start = NowMs();
    if (!Decode(column, path, bytes, floor)) return 1;
    const double first = NowMs() - start;
    const long peak = before >= 0 ? benchos::ProcessPeakKiB() - before : -1;
    if (wait > 0) {
        benchos::Idle(wait);
    } else {
        benchos::TrimHeap();
        benchos::Idle(0.05);
    }
    start = NowMs();
    if (!Decode(column, path, bytes, floor)) return 1;
    const double idle = NowMs() - start;
    std::printf("%.6f %.6f %ld\n", first, idle, peak);
    return 0;
}

// --- options ---------------------------------------------------------------

bool ParseSizes(const char* text, std::vector<Size>* sizes) {
    sizes->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned w = 0, h = 0;
        if (std::sscanf(item.c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0) return false;
        sizes->push_back({w, h});
    }
    return !sizes->empty();
}

bool ParseOptions(int argc, char** argv, Options* options) {
    // A 32-bit process holds neither a 12000x8000 file, its picture and two
    // decoded images at once.
    ParseSizes(kWindows ? "256x256,1000x1000,3000x2000,6000x4000"
                        : "256x256,1000x1000,3000x2000,6000x4000,12000x8000",
               &options->sizes);
    ParseSizes("1000x1000,6000x4000", &options->encodeSizes);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            ParseSizes("256x256", &options->sizes);
            ParseSizes("320x240", &options->encodeSizes);
            options->runs = 3;
            options->childRuns = 1;
            options->batch = 50;
            options->smoke = true;
        } else if ((arg == "--size" || arg == "--sizes") && hasValue) {
            if (!ParseSizes(argv[++i], &options->sizes)) return false;
        } else if (arg == "--encode-sizes" && hasValue) {
            if (!ParseSizes(argv[++i], &options->encodeSizes)) return false;
        } else if (arg == "--runs" && hasValue) {
            options->runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--child-runs" && hasValue) {
            options->childRuns = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--batch" && hasValue) {
            options->batch = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--idle-wait" && hasValue) {
            options->idleWait = std::max(0.0, std::atof(argv[++i]));
        } else if (arg == "--dir" && hasValue) {
            options->dir = argv[++i];
        } else if (arg == "--only" && hasValue) {
            options->only = argv[++i];
        } else if (arg == "--thresholds") {
            options->thresholds = true;
        } else if (arg == "--regime" && hasValue) {
            std::stringstream in(argv[++i]);
            std::string item;
            while (std::getline(in, item, ',')) options->regimes.push_back(item);
        } else if (arg == "--figures" && hasValue) {
            options->figures = argv[++i];
        } else if (arg == "--linux" && hasValue) {
            options->linuxFigures = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

const char* const kUsage =
    "usage: oku_bench [--smoke] [--sizes WxH,...] [--regime LIST] [--only TEXT] [--runs N]\n"
    "                 [--child-runs N] [--idle-wait S] [--batch N] [--dir DIR]\n"
    "                 [--encode-sizes WxH,...] [--figures FILE] [--linux FILE]\n"
    "       oku_bench --thresholds [--sizes WxH]\n"
    "regimes: b2b first idle process exit (decodes), batch busy-shm, new replace 1cpu tmpfs "
    "(encodes)\n";

// --- the run ---------------------------------------------------------------

struct Bench {
    Options options;
    Verdicts verdicts;
    Floor floor;
    lua_State* L = nullptr;
    std::map<std::string, double> linuxFigures;  // "size|regime|label" -> ms
    FILE* figures = nullptr;

    bool Wanted(const std::string& label) const {
        return options.only.empty() || label.find(options.only) != std::string::npos;
    }
    bool Regime(const char* name) const {
        return options.regimes.empty() ||
               std::find(options.regimes.begin(), options.regimes.end(), name) != options.regimes.end();
    }
    void Print(Row& row) {
        const std::string key = row.size + "|" + row.regime + "|" + row.label;
        const auto known = linuxFigures.find(key);
        if (known != linuxFigures.end()) row.linuxMs = known->second;
        PrintRow(row, verdicts);
        if (figures != nullptr && row.ok[kOurs])
            std::fprintf(figures, "%s\t%.6f\n", key.c_str(), row.ms[kOurs]);
    }
};

// Figures of the contenders from child processes, each started `runs`
// times in turn: the first and idle reads, the whole process and its exit.
void MeasureChildren(Bench& bench, const std::string& path, uint64_t bytes, Row& first, Row& idle,
                     Row& process, Row& leaving, bool reads, bool whole) {
    ClearFigures(first);
    ClearFigures(idle);
    ClearFigures(process);
    ClearFigures(leaving);
    std::vector<int> columns;
    for (int c = 0; c < kColumns; ++c)
        if (c != kWarm && Available(c)) columns.push_back(c);
    std::vector<double> firstMs[kColumns], idleMs[kColumns], processMs[kColumns], exitMs[kColumns];
    std::vector<double> peaks[kColumns];
    char wait[32];
    std::snprintf(wait, sizeof wait, "%g", bench.options.idleWait);
    const std::string size = std::to_string(bytes);
    for (int r = 0; r < bench.options.childRuns; ++r) {
        for (size_t i = 0; i < columns.size(); ++i) {
            const int c = columns[(i + static_cast<size_t>(r)) % columns.size()];
            std::string out;
            double start = 0, reaped = 0;
            if (reads && benchos::RunSelf({"--child", "read", kColumnKeys[c], path, size, wait}, &out,
                                          &start, &reaped)) {
                double a = 0, b = 0;
                long peak = -1;
                if (std::sscanf(out.c_str(), "%lf %lf %ld", &a, &b, &peak) == 3) {
                    firstMs[c].push_back(a);
                    idleMs[c].push_back(b);
                    if (peak >= 0) peaks[c].push_back(static_cast<double>(peak));
                }
            }
            if (whole && benchos::RunSelf({"--child", "process", kColumnKeys[c], path, size}, &out,
                                          &start, &reaped)) {
                double stamp = 0;
                if (std::sscanf(out.c_str(), "%lf", &stamp) == 1) {
                    processMs[c].push_back(reaped - start);
                    exitMs[c].push_back(reaped - stamp);
                }
            }
        }
    }
    for (int c : columns) {
        const auto fill = [c](Row& row, std::vector<double>& samples) {
            row.ms[c] = Median(samples);
            row.ok[c] = row.ms[c] >= 0;
        };
        fill(first, firstMs[c]);
        fill(idle, idleMs[c]);
        fill(process, processMs[c]);
        fill(leaving, exitMs[c]);
        if (!peaks[c].empty()) first.peakKiB[c] = static_cast<long>(Median(peaks[c]));
    }
    // The run functions only say which contenders took part.
    for (Row* row : {&first, &idle, &process, &leaving})
        for (int c : columns) row->run[c] = [] { return true; };
}

bool DecodeSection(Bench& bench) {
    const Options& options = bench.options;
    const bool reads = bench.Regime("first") || bench.Regime("idle");
    const bool whole = bench.Regime("process") || bench.Regime("exit");
    if (!bench.Regime("b2b") && !reads && !whole) return true;
    for (const Size size : options.sizes) {
        const uint32_t w = size.width, h = size.height;
        // The largest images take seconds a call: fewer runs keep the whole
        // table within reason.
        const int runs = Pixels(size) > uint64_t{6000} * 4000 ? std::max(3, options.runs / 3) : options.runs;
        for (Content content : kContents) {
            // Above 6000x4000 (camera images) a full run reads the photos
            // alone: every content there would double the run's length.
            if (options.only.empty() && Pixels(size) > uint64_t{6000} * 4000 && content != Content::Photo)
                continue;
            for (const DecodeCase& c : kDecodeCases) {
                const std::string label = std::string(c.label) + ", " + inputs::ContentName(content);
                if (!bench.Wanted(label)) continue;
                const std::string path = options.dir + "/" + c.name + "-" + inputs::ContentName(content) +
                                         "-" + SizeName(size) + ".bmp";
                if (!inputs::WriteFile(path, inputs::BuildFile(c.kind, content, w, h, 1))) {
                    std::fprintf(stderr, "oku_bench: cannot write %s\n", path.c_str());
                    return false;
                }
                Row row;
                row.label = label;
                row.size = SizeName(size);
                row.memoryLimit = c.memoryLimit;
                row.pixelBytes = OursPixelBytes(path.c_str());
                // Without a record of ours, the floor copies what the image would hold.
                const uint64_t outputBytes =
                    row.pixelBytes != 0 ? row.pixelBytes : uint64_t{h} * c.bytesPerRow(w);
                const bool againstLinux = !bench.linuxFigures.empty();
                if (bench.Regime("b2b")) {
                    row.regime = "b2b";
                    row.goals = DecodeGoals(c, size, row.regime, againstLinux);
                    const char* p = path.c_str();
                    for (int col = 0; col < kColumns; ++col)
                        if (Available(col))
                            row.run[col] = [&bench, col, p, outputBytes] {
                                return Decode(col, p, outputBytes, bench.floor);
                            };
                    Measure(row, runs, true);
                    bench.Print(row);
                }
                // A smoke run starts the child processes for one kind only.
                if ((reads || whole) && (!options.smoke || c.kind == Kind::Rgb24)) {
                    Row first = row, idle = row, process = row, leaving = row;
                    for (Row* r : {&first, &idle, &process, &leaving})
                        for (int col = 0; col < kColumns; ++col) r->run[col] = nullptr;
                    first.regime = "first";
                    idle.regime = "idle";
                    process.regime = "process";
                    leaving.regime = "exit";
                    idle.memoryLimit = process.memoryLimit = leaving.memoryLimit = 0;
                    for (Row* r : {&first, &idle, &process, &leaving})
                        r->goals = DecodeGoals(c, size, r->regime, againstLinux);
                    MeasureChildren(bench, path, outputBytes, first, idle, process, leaving, reads, whole);
                    if (bench.Regime("first")) bench.Print(first);
                    if (bench.Regime("idle")) bench.Print(idle);
                    if (bench.Regime("process")) bench.Print(process);
                    if (bench.Regime("exit")) bench.Print(leaving);
                }
                // Files of the largest images go once read: they take gigabytes.
                if (Pixels(size) > uint64_t{6000} * 4000) RemoveFileUtf8(path.c_str());
            }
        }
    }
    return true;
}

bool BatchSection(Bench& bench, const std::string& batchDir) {
    const Options& options = bench.options;
    if (!bench.Wanted("batch") || (!bench.Regime("batch") && !bench.Regime("busy-shm"))) return true;
    std::vector<std::string> batch;
    for (uint32_t i = 0; i < options.batch; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/small%04u.bmp", i);
        batch.push_back(batchDir + name);
        if (!inputs::WriteFile(batch.back(), inputs::BuildFile(Kind::Rgb24, Content::Blocks, options.batchSide,
                                                               options.batchSide, i + 2))) {
            std::fprintf(stderr, "oku_bench: cannot write %s\n", batch.back().c_str());
            return false;
        }
    }
    const uint64_t smallBytes = uint64_t{options.batchSide} * options.batchSide * 3;
    Row small;
    small.regime = "batch";
    small.size = SizeName({options.batchSide, options.batchSide});
    small.label = "batch " + std::to_string(options.batch) + " files, 24-bit";
    small.goals = {{GoalKind::Peer, 1.0}};
    small.perCall = options.batch;
    for (int c = 0; c < kColumns; ++c) {
        if (c == kWarm || !Available(c)) continue;
        small.run[c] = [&bench, &batch, c, smallBytes] {
            for (const std::string& path : batch)
                if (!Decode(c, path.c_str(), smallBytes, bench.floor)) return false;
            return true;
        };
    }
    if (bench.Regime("batch")) {
        Measure(small, options.runs, false);
        bench.Print(small);

        // The same reads with the polls answered without a look: the codec's
        // own share of a small file. Not something a script can ask for.
        const uint64_t pollsBefore = platformSeam.cancelPolls;
        OursDecode(batch.front().c_str());
        const uint64_t pollsPerFile = platformSeam.cancelPolls - pollsBefore;
        Row unpolled = small;
        unpolled.label = "  the same, no polls";
        unpolled.goals.clear();
        for (int c = 0; c < kColumns; ++c)
            if (c != kOurs) unpolled.run[c] = nullptr;
        platformSeam.skipEventLookup = true;
        Measure(unpolled, options.runs, false);
        platformSeam.skipEventLookup = false;
        for (int c = 0; c < kColumns; ++c) {
            if (c == kOurs) continue;
            unpolled.ok[c] = small.ok[c];
            unpolled.ms[c] = small.ms[c];
        }
        bench.Print(unpolled);

        // The same batch through FromBMP from a script, against the same
        // peers. The script leaves the images to the collector: Delete runs
        // a full collection on every call by design, which is not the
        // reader's cost.
        lua_State* L = bench.L;
        lua_createtable(L, static_cast<int>(batch.size()), 0);
        for (size_t i = 0; i < batch.size(); ++i) {
            lua_pushstring(L, batch[i].c_str());
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
        lua_setfield(L, LUA_GLOBALSINDEX, "benchPaths");
        luaL_dostring(L,
                      "function benchBatch()\n"
                      "  local FromBMP, paths = FromBMP, benchPaths\n"
                      "  for i = 1, #paths do\n"
                      "    local image = FromBMP(paths[i])\n"
                      "    if not image then return false end\n"
                      "  end\n"
                      "  collectgarbage('collect')\n"
                      "  return true\n"
                      "end");
        Row script = small;
        script.label = "  FromBMP from a script";
        script.goals = {{GoalKind::Peer, 1.5}};
        for (int c = 0; c < kColumns; ++c) script.run[c] = nullptr;
        script.run[kOurs] = [L] {
            lua_getfield(L, LUA_GLOBALSINDEX, "benchBatch");
            const bool ok = lua_pcall(L, 0, 1, 0) == 0 && lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
            return ok;
        };
        Measure(script, options.runs, false);
        // The peers keep their figures from the row above; they are not rerun.
        for (int c = 0; c < kColumns; ++c) {
            if (c == kOurs) continue;
            script.ok[c] = small.ok[c];
            script.ms[c] = small.ms[c];
        }
        bench.Print(script);

        // What one of the cancel polls costs when the host has no event.
        Row poll;
        poll.regime = "batch";
        poll.size = "-";
        poll.label = "cancel poll, no event";
        poll.perCall = 1000;
        poll.run[kOurs] = [] {
            for (int i = 0; i < 1000; ++i)
                if (IsCancelRequested()) return false;
            return true;
        };
        Measure(poll, options.runs, false);
        bench.Print(poll);
        std::printf("  (a %ux%u file is polled %llu times)\n", options.batchSide, options.batchSide,
                    static_cast<unsigned long long>(pollsPerFile));
    }
    if (bench.Regime("busy-shm")) {
        // Another process creating and removing a semaphore all the while:
        // every change in the folder of events reaches a watch on it.
        benchos::Background* churn = benchos::StartSelf({"--child", "churn"});
        benchos::Idle(0.2);
        Row busy = small;
        busy.regime = "busy-shm";
        busy.label += ", busy events";
        Measure(busy, options.runs, false);
        benchos::StopSelf(churn);
        if (churn == nullptr) std::printf("  (no semaphore churn could be started)\n");
        bench.Print(busy);
    }
    return true;
}

bool EncodeSection(Bench& bench, const std::string& outDir) {
    const Options& options = bench.options;
    const char* const regimes[] = {"new", "replace", "1cpu", "tmpfs"};
    bool any = false;
    for (const char* r : regimes) any = any || bench.Regime(r);
    if (!any) return true;
    std::string memoryDir = benchos::MemoryFolder();
    if (!memoryDir.empty()) {
        memoryDir += std::string(kWindows ? "\\" : "/") + "oku-bench-" + std::to_string(CurrentProcessId());
        if (!benchos::MakeDir(memoryDir)) memoryDir.clear();
    }
    struct EncodeCase {
        Kind kind;
        const char* name;
        const char* label;
        PixelFormat format;
        double limit;  // of a new file; every other regime 1.0
    };
    const EncodeCase encodes[] = {
        {Kind::Rgb24, "rgb24", "encode 24-bit", FormatRGB, 1.0},
        {Kind::Pal8, "pal8", "encode 8-bit", FormatIndexed, 1.0},
        {Kind::Bw1, "bw1", "encode 1-bit", FormatBW, 1.2},
    };
    for (const Size size : options.encodeSizes) {
        const uint32_t w = size.width, h = size.height;
        for (const EncodeCase& e : encodes) {
            for (Content content : kContents) {
                const std::string label = std::string(e.label) + ", " + inputs::ContentName(content);
                if (!bench.Wanted(label)) continue;
                const std::string stem = std::string(e.name) + "-" + inputs::ContentName(content) + "-" +
                                         SizeName(size);
                const std::string source = options.dir + "/" + stem + ".bmp";
                uint32_t stride = 0;
                uint32_t colors = 0;
                Palette palette;
                palette.Clear();
                if (e.format == FormatRGB) stride = w * 3;
                if (e.format == FormatIndexed) stride = w;
                if (e.format == FormatBW) stride = (w + 7) / 8;
                uint8_t* pixels = static_cast<uint8_t*>(ZeroAlloc(size_t{stride} * h));
                if (pixels == nullptr) {
                    std::fprintf(stderr, "oku_bench: no memory for the %s image\n", label.c_str());
                    return false;
                }
                if (e.format == FormatRGB) {
                    const inputs::Picture& picture = inputs::MakePicture(content, w, h, 1);
                    std::memcpy(pixels, picture.rgb.data(), picture.rgb.size());
                } else {
                    const inputs::Indexed image =
                        inputs::MakeIndexed(content, w, h, e.format == FormatIndexed ? 256 : 2, 1);
                    for (uint32_t y = 0; y < h; ++y) {
                        uint8_t* line = pixels + size_t{y} * stride;
                        const uint8_t* index = image.index.data() + size_t{y} * w;
                        for (uint32_t x = 0; x < w; ++x) {
                            if (e.format == FormatIndexed) line[x] = index[x];
                            else if (index[x] != 0)
                                line[x / 8] = static_cast<uint8_t>(line[x / 8] | 0x80u >> (x % 8));
                        }
                    }
                    if (e.format == FormatIndexed) {
                        for (uint32_t c : image.palette)
                            palette.Append(RgbTriple{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                                     static_cast<uint8_t>(c)});
                        colors = static_cast<uint32_t>(image.palette.size());
                    }
                }
                BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
                record->Init();
                record->Assign(pixels, w, h, stride, 300, e.format, colors, &palette);

                const inputs::Bytes fileBytes = inputs::BuildFile(e.kind, content, w, h, 1);
                if (!inputs::WriteFile(source, fileBytes)) {
                    std::fprintf(stderr, "oku_bench: cannot write %s\n", source.c_str());
                    return false;
                }
                void* fiImage = peers::FreeImagePrepare(source.c_str());
                void* sdlImage = e.format == FormatBW ? nullptr : peers::SdlPrepare(source.c_str());
                // OpenCV writes no 1-bit files; its 8-bit files are grey.
                void* cvImage = e.format == FormatBW
                                    ? nullptr
                                    : peers::OpenCvPrepare(source.c_str(), e.format == FormatIndexed);

                // One row of a regime: every contender writes into `dir`, a new
                // file each run unless `replacing`.
                const auto encodeRow = [&](const char* regime, const std::string& dir, bool replacing) {
                    Row row;
                    row.regime = regime;
                    row.size = SizeName(size);
                    row.label = label;
                    row.goals = {{GoalKind::Peer, std::string(regime) == "new" ? e.limit : 1.0}};
                    row.pixelBytes = uint64_t{stride} * h;
                    const std::string out = dir + (kWindows ? "\\" : "/") + stem;
                    auto paths = std::make_shared<std::vector<std::string>>();
                    for (int c = 0; c < kColumns; ++c) paths->push_back(out + "-" + kColumnKeys[c] + ".bmp");
                    const auto path = [paths](int c) { return (*paths)[static_cast<size_t>(c)].c_str(); };
                    // A new file each run: the file of the run before is removed
                    // first, outside the time (what removing costs depends on
                    // whether the system has given the file its blocks yet).
                    if (!replacing)
                        for (int c = 0; c < kColumns; ++c)
                            row.before[c] = [path, c] { RemoveFileUtf8(path(c)); };
                    row.run[kFloor] = [path, &fileBytes] { return WriteWhole(path(kFloor), fileBytes); };
#ifdef OKU_BENCH_HAS_WRITER
                    row.run[kOurs] = [record, path] {
                        return WriteBmpFile(BenchSink(), path(kOurs), record) == 0;
                    };
#endif
                    if (fiImage != nullptr)
                        row.run[kFreeImage] = [fiImage, path] {
                            return peers::FreeImageEncode(fiImage, path(kFreeImage));
                        };
                    if (sdlImage != nullptr)
                        row.run[kSdl] = [sdlImage, path] { return peers::SdlEncode(sdlImage, path(kSdl)); };
                    // stb writes 24-bit files only.
                    if (e.format == FormatRGB)
                        row.run[kStb] = [record, path] {
                            return peers::StbEncodeRgb(record->pixels, static_cast<int>(record->width),
                                                       static_cast<int>(record->height), path(kStb));
                        };
                    if (cvImage != nullptr)
                        row.run[kOpenCv] = [cvImage, path] {
                            return peers::OpenCvEncode(cvImage, path(kOpenCv));
                        };
                    const bool pin = std::string(regime) == "1cpu";
                    if (pin && !benchos::PinToOneCpu()) std::printf("  (could not keep to one CPU)\n");
                    Measure(row, options.runs, std::string(regime) == "new");
                    if (pin) benchos::Unpin();
                    for (int c = 0; c < kColumns; ++c) RemoveFileUtf8(path(c));
                    bench.Print(row);
                };
                if (bench.Regime("new")) encodeRow("new", outDir, false);
                // Over the file of the run before: ToBMP writes a new file
                // beside it and flushes it to storage before it takes the old
                // one's place; the peers truncate the old file in place.
                if (bench.Regime("replace")) encodeRow("replace", outDir, true);
                if (bench.Regime("1cpu")) encodeRow("1cpu", outDir, false);
                if (bench.Regime("tmpfs") && !memoryDir.empty()) encodeRow("tmpfs", memoryDir, false);
                peers::FreeImageRelease(fiImage);
                peers::SdlRelease(sdlImage);
                peers::OpenCvRelease(cvImage);
                BitmapData::Destroy(record);
            }
        }
    }
    if (!memoryDir.empty()) benchos::RemoveFolder(memoryDir);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
    Bench bench;
    Options& options = bench.options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.thresholds) {
        const Size s = options.sizes.empty() ? Size{6000, 4000} : options.sizes.front();
        PrintThresholds(s.width, s.height);
        return 0;
    }
    const double began = NowMs();
    const std::string slash = kWindows ? "\\" : "/";
    benchos::MakeDir(options.dir);
    const std::string batchDir = options.dir + slash + "batch";
    const std::string outDir = options.dir + slash + "out";
    benchos::MakeDir(batchDir);
    benchos::MakeDir(outDir);
    if (!options.linuxFigures.empty()) {
        std::ifstream in(options.linuxFigures);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) bench.linuxFigures[line.substr(0, tab)] = std::atof(line.c_str() + tab + 1);
        }
    }
    if (!options.figures.empty()) bench.figures = std::fopen(options.figures.c_str(), "w");

    peers::Start();
    bench.L = NewHostState();
    bench.verdicts.judge = !options.smoke;

    const benchos::Cpus cpus = benchos::UsableCpus();
    std::string sizes;
    for (const Size s : options.sizes) sizes += (sizes.empty() ? "" : ", ") + SizeName(s);
    std::string encodeSizes;
    for (const Size s : options.encodeSizes) encodeSizes += (encodeSizes.empty() ? "" : ", ") + SizeName(s);
    std::printf("== oku_bench%s on %s\n", options.smoke ? " (smoke run: small images, figures not judged)" : "",
                benchos::SystemName().c_str());
    std::printf("   decodes at %s; encodes at %s; %u files of %ux%u\n", sizes.c_str(), encodeSizes.c_str(),
                options.batch, options.batchSide, options.batchSide);
    std::printf("   %ld CPUs this process may use (%ld in its affinity mask of %ld online; "
                "cgroup CPU quota: %s); every contender decodes on one thread\n",
                cpus.usable, cpus.affinity, cpus.online,
                cpus.quota > 0 ? (std::to_string(cpus.quota) + " CPUs").c_str() : "none");
    std::printf("   b2b, batch, encodes: median of %d runs after a warm-up (a third as many above "
                "6000x4000), each call's free inside its time\n", options.runs);
    std::printf("   first, idle, process, exit: median of %d fresh processes per contender; idle: %s\n",
                options.childRuns,
                options.idleWait > 0
                    ? ("after " + std::to_string(options.idleWait) + " s asleep").c_str()
                    : "after every contender's kept and free memory is given back (GiveBackKeptBlocks, heap trim)");
    std::printf("   floor: file read plus a copy into a fresh block; warm: the same copy into a kept block\n");
    std::printf("   times in ms (batch: per file); peak: resident memory an operation adds, and its share "
                "of our record's pixel bytes; allocators as a host leaves them\n");
    if (!bench.linuxFigures.empty())
        std::printf("   Linux: ours against the Linux module's figure of the same row (%zu figures)\n",
                    bench.linuxFigures.size());
    std::printf("\n");
    PrintHeader();

    const bool ok = DecodeSection(bench) && BatchSection(bench, batchDir) && EncodeSection(bench, outDir);
    if (bench.figures != nullptr) std::fclose(bench.figures);
    if (!ok) return 1;

    const double minutes = (NowMs() - began) / 60000.0;
    if (bench.verdicts.judge) {
        std::printf("\n== goals met: %d, not met: %d (%.1f minutes)\n", bench.verdicts.met, bench.verdicts.missed,
                    minutes);
        for (const std::string& label : bench.verdicts.missedRows) std::printf("   not met: %s\n", label.c_str());
    } else {
        std::printf("\n== smoke run done (figures not judged, %.1f minutes)\n", minutes);
    }
    lua_close(bench.L);
    return 0;
}
