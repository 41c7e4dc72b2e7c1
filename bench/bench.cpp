// oku_bench: decodes and encodes the same BMP files with our codec and with
// the peer libraries a user would otherwise pick, in one run, and prints the
// medians, the ratios to the fastest peer and to this machine's floor, and
// the peak resident memory of each operation.
//
//   oku_bench [--smoke] [--size WxH] [--runs N] [--batch N] [--dir DIR] [--only TEXT]
//             [--pause S] [--cold-runs N]
//   oku_bench --thresholds [--size WxH]
//
// --thresholds prints, for an image of the size, what each figure of
// bmp/tuning.h would choose, and runs nothing: for measuring them again on
// another machine.
//
// Every contender runs with the C library's allocator as a host leaves it:
// nothing here tunes malloc. Back-to-back figures are the median of N runs
// after one warm-up, every contender of a row run in turn within each run.
// Cold figures (decodes only) come from one child process per contender
// that makes one call, then times each of its calls after S seconds idle:
// the contender's allocator keeps what it kept from its own last call, and
// memory handed back to the system has gone cold, as a script that reads a
// file now and then meets it. The floor of a decode is a read of the file
// into a warm buffer plus a copy of our output size into a new block; of an
// encode, one write of the whole file.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

using inputs::Content;
using inputs::Kind;

struct Options {
    uint32_t width = 6000;
    uint32_t height = 4000;
    int runs = 15;
    uint32_t batch = 2000;
    uint32_t batchSide = 64;
    double pause = 3.0;  // seconds idle before each cold call; 0: no cold rows
    int coldRuns = 3;
    bool smoke = false;  // figures printed, never judged
    std::string dir = "bench-data";
    std::string only;  // run only the rows whose label contains this
    bool thresholds = false;  // print what the tuning figures choose, run nothing
};

// Contender columns, in table order; the peers follow ours.
enum Column { kFloor, kOurs, kFreeImage, kSdl, kStb, kOpenCv, kColumns };
const int kFirstPeer = kFreeImage;
const char* const kColumnNames[kColumns] = {"floor", "ours", "FreeImage", "SDL2", "stb", "OpenCV"};

const Content kContents[] = {Content::Blocks, Content::Photo, Content::Screen};

enum class Goal { PeerRatio, FloorRatio, SdlRatio, None };

struct Row {
    std::string label;
    Goal goal = Goal::None;
    double limit = 0;          // the goal's bound on the ratio
    double memoryLimit = 0;    // peak / pixel bytes bound; 0: not judged
    uint64_t pixelBytes = 0;   // what our record holds
    uint32_t perCall = 1;      // files per call: figures are per file
    std::function<bool()> run[kColumns];
    // Set-up before each call, outside its time (removing the file that
    // the call before wrote); none where empty.
    std::function<void()> before[kColumns];
    bool ok[kColumns] = {};
    double ms[kColumns] = {};
    long peakKiB[kColumns] = {};
};

double NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void Idle(double seconds) {
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// --- the CPUs this process may use ---------------------------------------

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// CPUs a quota of `quota` per `period` amounts to, rounded up; 0 for none.
long QuotaCpus(double quota, double period) {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<long>(std::ceil(quota / period));
}

// The tightest CPU quota on the process's cgroup and its ancestors, as
// cgroup v2 (cpu.max) or v1 (cpu.cfs_quota_us) gives it; 0 for none.
long CgroupCpus() {
    long best = 0;
    const auto keep = [&best](long cpus) {
        if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
    };
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        std::string path = line.substr(b + 1);
        const bool v2 = line.compare(0, a, "0") == 0 && controllers == ",,";
        const bool v1 = controllers.find(",cpu,") != std::string::npos;
        if (!v2 && !v1) continue;
        const char* const roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified",
                                     "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        for (;;) {
            for (const char* root : roots) {
                const std::string dir = std::string(root) + (path == "/" ? "" : path);
                if (v2) {
                    double quota = 0, period = 0;
                    const std::string max = ReadText(dir + "/cpu.max");
                    if (std::sscanf(max.c_str(), "%lf %lf", &quota, &period) == 2)
                        keep(QuotaCpus(quota, period));
                } else {
                    const std::string quota = ReadText(dir + "/cpu.cfs_quota_us");
                    const std::string period = ReadText(dir + "/cpu.cfs_period_us");
                    if (!quota.empty() && !period.empty())
                        keep(QuotaCpus(std::atof(quota.c_str()), std::atof(period.c_str())));
                }
            }
            if (path.empty() || path == "/") break;
            const size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return best;
}

struct Cpus {
    long online = 0;
    long affinity = 0;  // CPUs in the process's affinity mask
    long quota = 0;     // CPUs the cgroup quota allows; 0: no quota
    long usable = 0;
};

Cpus UsableCpus() {
    Cpus cpus;
    cpus.online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    cpus.affinity = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : cpus.online;
    cpus.quota = CgroupCpus();
    cpus.usable = cpus.quota > 0 ? std::min(cpus.affinity, cpus.quota) : cpus.affinity;
    return cpus;
}

// --- measuring -------------------------------------------------------------

// Runs `child` in a forked process and gives back the number it sends; -1
// when it fails. Neither its pages nor its peak stay with us.
double InChild(const std::function<double()>& child) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        const double value = child();
        if (write(fds[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double value = -1;
    if (read(fds[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) value = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return value;
}

// Peak resident memory of one call above the resident size before it.
long PeakKiB(const std::function<bool()>& call) {
    const double kib = InChild([&call] {
        // Free blocks the process still holds leave the resident size first,
        // so that a call is not credited with pages another call left warm.
        malloc_trim(0);
        GiveBackKeptBlocks();
        // Resets the high-water mark to the current resident size.
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const bool ok = call();
        getrusage(RUSAGE_SELF, &after);
        return ok ? static_cast<double>(after.ru_maxrss - before.ru_maxrss) : -1.0;
    });
    return static_cast<long>(kib);
}

double Median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void Measure(Row& row, int runs, bool memory) {
    const auto prepare = [&row](int c) {
        if (row.before[c]) row.before[c]();
    };
    for (int c = 0; c < kColumns; ++c) {
        row.ok[c] = false;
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
        row.ms[c] = -1;
        row.peakKiB[c] = -1;
        if (!row.ok[c]) continue;
        row.ms[c] = Median(samples[c]) / row.perCall;
        if (!memory) continue;
        prepare(c);
        row.peakKiB[c] = PeakKiB(row.run[c]);
    }
}

// The cold figures of the contenders that ran back to back in `warm`: per
// contender, one child that makes one call, then `runs` timed calls each
// after `pause` seconds idle. The floor is left out.
void MeasureCold(Row& row, const Row& warm, double pause, int runs) {
    for (int c = 0; c < kColumns; ++c) {
        row.ok[c] = false;
        row.ms[c] = -1;
        row.peakKiB[c] = -1;
        if (c == kFloor || !warm.ok[c]) continue;
        const std::function<bool()>& call = warm.run[c];
        row.ms[c] = InChild([&call, pause, runs] {
            if (!call()) return -1.0;
            std::vector<double> samples;
            for (int r = 0; r < runs; ++r) {
                Idle(pause);
                const double start = NowMs();
                if (!call()) return -1.0;
                samples.push_back(NowMs() - start);
            }
            return Median(samples);
        });
        row.ok[c] = row.ms[c] >= 0;
    }
}

// --- printing --------------------------------------------------------------

std::string Ms(double ms) {
    char text[32];
    if (ms < 0) return "n/a";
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
    std::string lastRow;  // the row an indented one belongs to
};

const char* const kRowFormat = "%-30s %8s %8s %9s %8s %8s %8s  %-20s %-22s %-10s %-17s %s\n";

void PrintHeader() {
    std::printf(kRowFormat, "operation", "floor", "ours", "FreeImage", "SDL2", "stb", "OpenCV",
                "ours/fastest peer", "goal", "ours/floor", "peak ours MiB",
                "peak FI/SDL2/stb/OpenCV MiB");
}

void PrintRow(const Row& row, Verdicts& verdicts) {
    int fastest = -1;
    for (int c = kFirstPeer; c < kColumns; ++c)
        if (row.ok[c] && row.ms[c] > 0 && (fastest < 0 || row.ms[c] < row.ms[fastest])) fastest = c;
    const bool ours = row.ok[kOurs];

    std::string peerRatio = "-";
    if (ours && fastest >= 0)
        peerRatio = Ratio(row.ms[kOurs] / row.ms[fastest]) + " (" + kColumnNames[fastest] + ")";
    std::string floorRatio = "-";
    if (ours && row.ok[kFloor] && row.ms[kFloor] > 0) floorRatio = Ratio(row.ms[kOurs] / row.ms[kFloor]);

    double judged = -1;
    std::string goal = "-";
    switch (row.goal) {
        case Goal::PeerRatio:
            if (ours && fastest >= 0) judged = row.ms[kOurs] / row.ms[fastest];
            goal = "peer <= " + Ratio(row.limit);
            break;
        case Goal::FloorRatio:
            if (ours && row.ok[kFloor] && row.ms[kFloor] > 0) judged = row.ms[kOurs] / row.ms[kFloor];
            goal = "floor <= " + Ratio(row.limit);
            break;
        case Goal::SdlRatio:
            if (ours && row.ok[kSdl] && row.ms[kSdl] > 0) judged = row.ms[kOurs] / row.ms[kSdl];
            goal = "SDL2 <= " + Ratio(row.limit) + (judged >= 0 ? " (" + Ratio(judged) + ")" : "");
            break;
        case Goal::None: break;
    }
    const auto count = [&verdicts, &row](bool met) {
        ++(met ? verdicts.met : verdicts.missed);
        if (!met)
            verdicts.missedRows.push_back(row.label.compare(0, 2, "  ") == 0
                                              ? verdicts.lastRow + "," + row.label.substr(1)
                                              : row.label);
    };
    if (row.label.compare(0, 2, "  ") != 0) verdicts.lastRow = row.label;
    if (row.goal != Goal::None && verdicts.judge) {
        const bool met = judged >= 0 && judged <= row.limit;
        goal += judged < 0 ? " ?" : met ? " met" : " MISSED";
        count(met);
    }

    std::string memory = "-";
    if (ours && row.peakKiB[kOurs] >= 0 && row.pixelBytes > 0) {
        const double share = static_cast<double>(row.peakKiB[kOurs]) * 1024.0 /
                             static_cast<double>(row.pixelBytes);
        memory = MiB(row.peakKiB[kOurs]) + " (" + Ratio(share) + "x)";
        if (row.memoryLimit > 0 && verdicts.judge) {
            const bool met = share <= row.memoryLimit;
            memory += met ? " ok" : " OVER";
            count(met);
        }
    }
    std::string peersMemory;
    for (int c = kFirstPeer; c < kColumns; ++c)
        peersMemory += (c == kFirstPeer ? "" : "/") + MiB(row.peakKiB[c]);
    std::printf(kRowFormat, row.label.c_str(), Ms(row.ms[kFloor]).c_str(),
                ours ? Ms(row.ms[kOurs]).c_str() : "FAILS", Ms(row.ms[kFreeImage]).c_str(),
                Ms(row.ms[kSdl]).c_str(), Ms(row.ms[kStb]).c_str(), Ms(row.ms[kOpenCv]).c_str(),
                peerRatio.c_str(), goal.c_str(), floorRatio.c_str(), memory.c_str(),
                peersMemory == "-/-/-/-" ? "-" : peersMemory.c_str());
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
// into a fresh block, as every decoder must at least do.
struct Floor {
    std::vector<uint8_t> buffer;

    bool Decode(const char* path, uint64_t outputBytes) {
        FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return false;
        struct stat info;
        if (fstat(fileno(file), &info) != 0) {
            std::fclose(file);
            return false;
        }
        const size_t size = static_cast<size_t>(info.st_size);
        if (buffer.size() < size) buffer.resize(size);
        const bool read = size != 0 && std::fread(buffer.data(), size, 1, file) == 1;
        std::fclose(file);
        if (!read) return false;
        uint8_t* block = static_cast<uint8_t*>(std::malloc(outputBytes == 0 ? 1 : outputBytes));
        if (block == nullptr) return false;
        for (uint64_t done = 0; done < outputBytes;) {
            const uint64_t part = std::min<uint64_t>(size, outputBytes - done);
            std::memcpy(block + done, buffer.data(), part);
            done += part;
        }
        // Keeps the copy from being optimised away.
        volatile uint8_t sink = block[outputBytes == 0 ? 0 : outputBytes - 1];
        (void)sink;
        std::free(block);
        return true;
    }
};

bool WriteWhole(const char* path, const inputs::Bytes& bytes) { return inputs::WriteFile(path, bytes); }

struct DecodeCase {
    Kind kind;
    const char* name;
    const char* label;
    Goal goal;
    double limit;
    double coldLimit;  // 0: the cold figures are shown, not judged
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
    {Kind::Rgb24, "rgb24", "decode 24-bit", Goal::PeerRatio, 0.5, 1.0, 1.1},
    {Kind::Rgb24TopDown, "rgb24-topdown", "decode 24-bit top-down", Goal::PeerRatio, 0.5, 1.0, 1.1},
    {Kind::Rgb32, "rgb32", "decode 32-bit", Goal::PeerRatio, 0.5, 1.0, 2.5},
    {Kind::Rgb32Fields, "rgb32-fields", "decode 32-bit fields", Goal::PeerRatio, 0.5, 1.0, 2.5},
    {Kind::Rgb16, "rgb16", "decode 16-bit 5-5-5", Goal::PeerRatio, 0.75, 1.0, 2.5},
    {Kind::Pal8, "pal8", "decode 8-bit", Goal::PeerRatio, 1.0, 1.0, 1.1},
    {Kind::Pal4, "pal4", "decode 4-bit", Goal::FloorRatio, 1.5, 0, 1.1},
    {Kind::Pal2, "pal2", "decode 2-bit", Goal::SdlRatio, 0.05, 0, 1.1},
    {Kind::Bw1, "bw1", "decode 1-bit", Goal::PeerRatio, 1.5, 0, 1.1},
    {Kind::Rle8, "rle8", "decode RLE8", Goal::PeerRatio, 0.25, 0, 1.1},
    {Kind::Rle4, "rle4", "decode RLE4", Goal::PeerRatio, 0.25, 0, 1.1},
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

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            options->width = 320;
            options->height = 240;
            options->runs = 3;
            options->batch = 50;
            options->pause = 0.02;
            options->coldRuns = 1;
            options->smoke = true;
        } else if (arg == "--size" && hasValue) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0) return false;
            options->width = w;
            options->height = h;
        } else if (arg == "--runs" && hasValue) {
            options->runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--batch" && hasValue) {
            options->batch = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--pause" && hasValue) {
            options->pause = std::max(0.0, std::atof(argv[++i]));
        } else if (arg == "--cold-runs" && hasValue) {
            options->coldRuns = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dir" && hasValue) {
            options->dir = argv[++i];
        } else if (arg == "--only" && hasValue) {
            options->only = argv[++i];
        } else if (arg == "--thresholds") {
            options->thresholds = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs("usage: oku_bench [--smoke] [--size WxH] [--runs N] [--batch N] [--dir DIR] "
                   "[--only TEXT] [--pause S] [--cold-runs N]\n"
                   "       oku_bench --thresholds [--size WxH]\n",
                   stderr);
        return 2;
    }
    if (options.thresholds) {
        PrintThresholds(options.width, options.height);
        return 0;
    }

    mkdir(options.dir.c_str(), 0755);
    const std::string batchDir = options.dir + "/batch";
    const std::string outDir = options.dir + "/out";
    mkdir(batchDir.c_str(), 0755);
    mkdir(outDir.c_str(), 0755);

    peers::Start();
    lua_State* L = NewHostState();
    Floor floor;
    Verdicts verdicts;
    verdicts.judge = !options.smoke;

    const uint32_t w = options.width, h = options.height;
    const Cpus cpus = UsableCpus();
    std::printf("== oku_bench%s: %ux%u images, %u files of %ux%u, median of %d runs after a warm-up\n",
                options.smoke ? " (smoke run: small images, figures not judged)" : "", w, h,
                options.batch, options.batchSide, options.batchSide, options.runs);
    std::printf("   %ld CPUs this process may use (%ld in its affinity mask of %ld online; "
                "cgroup CPU quota: %s); every contender single-threaded in decoding\n",
                cpus.usable, cpus.affinity, cpus.online,
                cpus.quota > 0 ? (std::to_string(cpus.quota) + " CPUs").c_str() : "none");
    std::printf("   allocators as a host leaves them (no malloc tuning); times in ms (the batch: "
                "per file); peak: resident memory above the baseline, and its share of our "
                "record's pixel bytes\n");
    if (options.pause > 0)
        std::printf("   cold: each timed decode after an idle pause of %g s, one process per "
                    "contender after one call of its own, median of %d\n",
                    options.pause, options.coldRuns);
    std::printf("\n");
    PrintHeader();

    auto wanted = [&options](const std::string& label) {
        return options.only.empty() || label.find(options.only) != std::string::npos;
    };
    char coldLabel[64];
    std::snprintf(coldLabel, sizeof coldLabel, "  cold (after %g s)", options.pause);
    for (const DecodeCase& c : kDecodeCases) {
        for (Content content : kContents) {
            const std::string label = std::string(c.label) + ", " + inputs::ContentName(content);
            if (!wanted(label)) continue;
            const std::string path =
                options.dir + "/" + c.name + "-" + inputs::ContentName(content) + ".bmp";
            if (!inputs::WriteFile(path, inputs::BuildFile(c.kind, content, w, h, 1))) {
                std::fprintf(stderr, "oku_bench: cannot write %s\n", path.c_str());
                return 1;
            }
            Row row;
            row.label = label;
            row.goal = c.goal;
            row.limit = c.limit;
            row.memoryLimit = c.memoryLimit;
            row.pixelBytes = OursPixelBytes(path.c_str());
            // Without a record of ours, the floor copies what the image would hold.
            const uint64_t outputBytes =
                row.pixelBytes != 0 ? row.pixelBytes : uint64_t{h} * c.bytesPerRow(w);
            const char* p = path.c_str();
            row.run[kFloor] = [&floor, p, outputBytes] { return floor.Decode(p, outputBytes); };
            row.run[kOurs] = [p] { return OursDecode(p); };
            row.run[kFreeImage] = [p] { return peers::FreeImageDecode(p); };
            row.run[kSdl] = [p] { return peers::SdlDecode(p); };
            row.run[kStb] = [p] { return peers::StbDecode(p); };
            row.run[kOpenCv] = [p] { return peers::OpenCvDecode(p); };
            Measure(row, options.runs, true);
            PrintRow(row, verdicts);
            if (options.pause > 0) {
                Row cold;
                cold.label = coldLabel;
                cold.goal = c.coldLimit > 0 ? Goal::PeerRatio : Goal::None;
                cold.limit = c.coldLimit;
                MeasureCold(cold, row, options.pause, options.coldRuns);
                PrintRow(cold, verdicts);
            }
        }
    }

    // The batch of small files.
    std::vector<std::string> batch;
    if (wanted("batch")) {
    for (uint32_t i = 0; i < options.batch; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/small%04u.bmp", i);
        batch.push_back(batchDir + name);
        if (!inputs::WriteFile(batch.back(), inputs::BuildFile(Kind::Rgb24, Content::Blocks,
                                                               options.batchSide,
                                                               options.batchSide, i + 2))) {
            std::fprintf(stderr, "oku_bench: cannot write %s\n", batch.back().c_str());
            return 1;
        }
    }
    const uint64_t smallBytes = uint64_t{options.batchSide} * options.batchSide * 3;
    Row small;
    small.label = "batch 64x64 24-bit, blocks";
    small.goal = Goal::PeerRatio;
    small.limit = 1.0;
    small.perCall = options.batch;
    auto each = [&batch](const std::function<bool(const char*)>& decode) {
        return [&batch, decode] {
            for (const std::string& path : batch)
                if (!decode(path.c_str())) return false;
            return true;
        };
    };
    small.run[kFloor] = each([&floor, smallBytes](const char* p) { return floor.Decode(p, smallBytes); });
    small.run[kOurs] = each([](const char* p) { return OursDecode(p); });
    small.run[kFreeImage] = each(peers::FreeImageDecode);
    small.run[kSdl] = each(peers::SdlDecode);
    small.run[kStb] = each(peers::StbDecode);
    small.run[kOpenCv] = each(peers::OpenCvDecode);
    Measure(small, options.runs, false);
    PrintRow(small, verdicts);

    // The same reads with the polls answered without a look: the codec's own
    // share of a small file. Not something a script can ask for.
    const uint64_t pollsBefore = platformSeam.cancelPolls;
    OursDecode(batch.front().c_str());
    const uint64_t pollsPerFile = platformSeam.cancelPolls - pollsBefore;
    Row unpolled = small;
    unpolled.label = "  the same, no polls";
    unpolled.goal = Goal::None;
    for (int c = kFloor; c < kColumns; ++c)
        if (c != kOurs) unpolled.run[c] = nullptr;
    platformSeam.skipEventLookup = true;
    Measure(unpolled, options.runs, false);
    platformSeam.skipEventLookup = false;
    for (int c = kFloor; c < kColumns; ++c) {
        if (c == kOurs) continue;
        unpolled.ok[c] = small.ok[c];
        unpolled.ms[c] = small.ms[c];
    }
    PrintRow(unpolled, verdicts);

    // The same batch through FromBMP from a script, against the same peers.
    // The script leaves the images to the collector: Delete runs a full
    // collection on every call by design, which is not the reader's cost.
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
    script.label = "batch, FromBMP script";
    script.limit = 1.5;
    script.run[kFloor] = nullptr;
    script.run[kOurs] = [L] {
        lua_getfield(L, LUA_GLOBALSINDEX, "benchBatch");
        const bool ok = lua_pcall(L, 0, 1, 0) == 0 && lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        return ok;
    };
    // The peers keep their figures from the row above; they are not rerun.
    for (int c = kFirstPeer; c < kColumns; ++c) script.run[c] = nullptr;
    Measure(script, options.runs, false);
    for (int c = kFirstPeer; c < kColumns; ++c) {
        script.ok[c] = small.ok[c];
        script.ms[c] = small.ms[c];
    }
    script.ok[kFloor] = small.ok[kFloor];
    script.ms[kFloor] = small.ms[kFloor];
    PrintRow(script, verdicts);

    // What one of the cancel polls costs when the host has no event, and how
    // many a small file makes.
    Row poll;
    poll.label = "cancel poll, no event";
    poll.perCall = 1000;
    poll.run[kOurs] = [] {
        for (int i = 0; i < 1000; ++i)
            if (IsCancelRequested()) return false;
        return true;
    };
    Measure(poll, options.runs, false);
    PrintRow(poll, verdicts);
    std::printf("  (a %ux%u file is polled %llu times)\n", options.batchSide, options.batchSide,
                static_cast<unsigned long long>(pollsPerFile));
    }

    // Encoding: records built from the same pictures, peers' images loaded
    // from the matching input files.
    struct EncodeCase {
        Kind kind;
        const char* name;
        const char* label;
        PixelFormat format;
        double limit;
    };
    const EncodeCase encodes[] = {
        {Kind::Rgb24, "rgb24", "encode 24-bit", FormatRGB, 1.0},
        {Kind::Pal8, "pal8", "encode 8-bit", FormatIndexed, 1.0},
        {Kind::Bw1, "bw1", "encode 1-bit", FormatBW, 1.2},
    };
    for (const EncodeCase& e : encodes) {
        for (Content content : kContents) {
        const std::string label = std::string(e.label) + ", " + inputs::ContentName(content);
        if (!wanted(label)) continue;
        const std::string stem = std::string(e.name) + "-" + inputs::ContentName(content);
        const std::string source = options.dir + "/" + stem + ".bmp";
        const std::string out = outDir + "/" + stem;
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
            return 1;
        }
        if (e.format == FormatRGB) {
            const inputs::Picture& picture = inputs::MakePicture(content, w, h, 1);
            std::memcpy(pixels, picture.rgb.data(), picture.rgb.size());
        } else {
            const inputs::Indexed image =
                inputs::MakeIndexed(content, w, h, e.format == FormatIndexed ? 256 : 2, 1);
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* row = pixels + size_t{y} * stride;
                const uint8_t* index = image.index.data() + size_t{y} * w;
                for (uint32_t x = 0; x < w; ++x) {
                    if (e.format == FormatIndexed) row[x] = index[x];
                    else if (index[x] != 0) row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80u >> (x % 8));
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
            return 1;
        }
        void* fiImage = peers::FreeImagePrepare(source.c_str());
        void* sdlImage = e.format == FormatBW ? nullptr : peers::SdlPrepare(source.c_str());
        // OpenCV writes no 1-bit files; its 8-bit files are grey.
        void* cvImage = e.format == FormatBW
                            ? nullptr
                            : peers::OpenCvPrepare(source.c_str(), e.format == FormatIndexed);

        Row row;
        row.label = label;
        row.goal = Goal::PeerRatio;
        row.limit = e.limit;
        row.pixelBytes = uint64_t{stride} * h;
        const std::string floorPath = out + "-floor.bmp";
        const std::string oursPath = out + "-ours.bmp";
        const std::string fiPath = out + "-freeimage.bmp";
        const std::string sdlPath = out + "-sdl2.bmp";
        const std::string stbPath = out + "-stb.bmp";
        const std::string cvPath = out + "-opencv.bmp";
        // Every contender writes a new file each run. The file of the run
        // before is removed first, outside the time: removing a file is not
        // part of writing one, and what it costs depends on whether the
        // system has yet given the file its blocks, which a file removed
        // seconds after it was written often still lacks (on a volume
        // mounted with online discard, freeing blocks waits for the device).
        // Replacing an existing file (ours flushes it to storage first, the
        // peers truncate it in place) has a row of its own below.
        const std::string* const paths[kColumns] = {&floorPath, &oursPath, &fiPath,
                                                    &sdlPath,   &stbPath,  &cvPath};
        for (int c = 0; c < kColumns; ++c)
            row.before[c] = [path = paths[c]] { RemoveFileUtf8(path->c_str()); };
        row.run[kFloor] = [&floorPath, &fileBytes] { return WriteWhole(floorPath.c_str(), fileBytes); };
#ifdef OKU_BENCH_HAS_WRITER
        row.run[kOurs] = [record, &oursPath] {
            return WriteBmpFile(BenchSink(), oursPath.c_str(), record) == 0;
        };
#endif
        if (fiImage != nullptr)
            row.run[kFreeImage] = [fiImage, &fiPath] {
                return peers::FreeImageEncode(fiImage, fiPath.c_str());
            };
        if (sdlImage != nullptr)
            row.run[kSdl] = [sdlImage, &sdlPath] { return peers::SdlEncode(sdlImage, sdlPath.c_str()); };
        // stb writes 24-bit files only.
        if (e.format == FormatRGB)
            row.run[kStb] = [record, &stbPath] {
                return peers::StbEncodeRgb(record->pixels, static_cast<int>(record->width),
                                           static_cast<int>(record->height), stbPath.c_str());
            };
        if (cvImage != nullptr)
            row.run[kOpenCv] = [cvImage, &cvPath] { return peers::OpenCvEncode(cvImage, cvPath.c_str()); };
        Measure(row, options.runs, true);
        PrintRow(row, verdicts);
#ifdef OKU_BENCH_HAS_WRITER
        // The same write over the file of the run before: what a user pays
        // for an existing file that no crash can lose.
        Row replacing;
        replacing.label = "  the same, replacing";
        replacing.pixelBytes = row.pixelBytes;
        replacing.run[kFloor] = [&floorPath, &fileBytes] {
            return WriteWhole(floorPath.c_str(), fileBytes);
        };
        replacing.run[kOurs] = [record, &oursPath] {
            return WriteBmpFile(BenchSink(), oursPath.c_str(), record) == 0;
        };
        if (fiImage != nullptr)
            replacing.run[kFreeImage] = [fiImage, &fiPath] {
                return peers::FreeImageEncode(fiImage, fiPath.c_str());
            };
        if (sdlImage != nullptr)
            replacing.run[kSdl] = [sdlImage, &sdlPath] {
                return peers::SdlEncode(sdlImage, sdlPath.c_str());
            };
        if (e.format == FormatRGB)
            replacing.run[kStb] = [record, &stbPath] {
                return peers::StbEncodeRgb(record->pixels, static_cast<int>(record->width),
                                           static_cast<int>(record->height), stbPath.c_str());
            };
        if (cvImage != nullptr)
            replacing.run[kOpenCv] = [cvImage, &cvPath] {
                return peers::OpenCvEncode(cvImage, cvPath.c_str());
            };
        Measure(replacing, options.runs, true);
        PrintRow(replacing, verdicts);
#endif
        peers::FreeImageRelease(fiImage);
        peers::SdlRelease(sdlImage);
        peers::OpenCvRelease(cvImage);
        BitmapData::Destroy(record);
        }
    }

    if (verdicts.judge) {
        std::printf("\n== goals met: %d, not met: %d\n", verdicts.met, verdicts.missed);
        for (const std::string& label : verdicts.missedRows) std::printf("   not met: %s\n", label.c_str());
    } else {
        std::printf("\n== smoke run done (figures not judged)\n");
    }
    lua_close(L);
    return 0;
}
