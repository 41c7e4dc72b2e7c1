// oku_bench: decodes and encodes the same BMP files with our codec and with
// the peer libraries a user would otherwise pick, in one run, and prints the
// medians, the ratios to the fastest peer and to this machine's floor, and
// the peak resident memory of each operation.
//
//   oku_bench [--smoke] [--size WxH] [--runs N] [--batch N] [--dir DIR] [--only TEXT]
//
// Timings are the median of N runs after one warm-up, every contender of a
// row run in turn within each run. The floor of a decode is a read of the
// file into a warm buffer plus a copy of our output size into a new block;
// of an encode, one write of the whole file. Nothing here judges a time as a
// failure: the ratios are the figures.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bmp/reader.h"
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

using inputs::Kind;

struct Options {
    uint32_t width = 6000;
    uint32_t height = 4000;
    int runs = 7;
    uint32_t batch = 2000;
    uint32_t batchSide = 64;
    std::string dir = "bench-data";
    std::string only;  // run only the rows whose label contains this
};

// Contender columns, in table order.
enum Column { kFloor, kOurs, kFreeImage, kSdl, kStb, kColumns };
const char* const kColumnNames[kColumns] = {"floor", "ours", "FreeImage", "SDL2", "stb"};

enum class Goal { PeerRatio, FloorRatio, SdlRatio, None };

struct Row {
    std::string label;
    Goal goal = Goal::None;
    double limit = 0;          // the goal's bound on the ratio
    double memoryLimit = 0;    // peak / pixel bytes bound; 0: not judged
    uint64_t pixelBytes = 0;   // what our record holds
    uint32_t perCall = 1;      // files per call: figures are per file
    std::function<bool()> run[kColumns];
    bool ok[kColumns] = {};
    double ms[kColumns] = {};
    long peakKiB[kColumns] = {};
};

double NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Peak resident memory of one call above the resident size before it, in a
// forked child so that neither the call's pages nor its peak stay with us.
long PeakKiB(const std::function<bool()>& call) {
    std::fflush(stdout);
    std::fflush(stderr);
    malloc_trim(0);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        // Resets the high-water mark to the current resident size.
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const bool ok = call();
        getrusage(RUSAGE_SELF, &after);
        const long delta = ok ? after.ru_maxrss - before.ru_maxrss : -1;
        if (write(fds[1], &delta, sizeof delta) != static_cast<ssize_t>(sizeof delta)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long delta = -1;
    if (read(fds[0], &delta, sizeof delta) != static_cast<ssize_t>(sizeof delta)) delta = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return delta;
}

void Measure(Row& row, int runs, bool memory) {
    for (int c = 0; c < kColumns; ++c) row.ok[c] = row.run[c] && row.run[c]();
    std::vector<double> samples[kColumns];
    for (int r = 0; r < runs; ++r) {
        // Rotating the order keeps any one contender from always going first.
        for (int i = 0; i < kColumns; ++i) {
            const int c = (i + r) % kColumns;
            if (!row.ok[c]) continue;
            const double start = NowMs();
            row.run[c]();
            samples[c].push_back(NowMs() - start);
        }
    }
    for (int c = 0; c < kColumns; ++c) {
        row.ms[c] = -1;
        row.peakKiB[c] = -1;
        if (!row.ok[c]) continue;
        std::vector<double>& s = samples[c];
        std::sort(s.begin(), s.end());
        row.ms[c] = s[s.size() / 2] / row.perCall;
        if (memory) row.peakKiB[c] = PeakKiB(row.run[c]);
    }
}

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
    int met = 0;
    int missed = 0;
};

void PrintHeader() {
    std::printf("%-22s %8s %8s %9s %8s %8s  %-18s %-14s %-9s %-16s %s\n", "operation", "floor",
                "ours", "FreeImage", "SDL2", "stb", "ours/fastest peer", "goal", "ours/floor",
                "peak ours MiB", "peak FI/SDL2/stb MiB");
}

void PrintRow(const Row& row, Verdicts& verdicts) {
    double fastest = -1;
    for (int c = kFreeImage; c < kColumns; ++c)
        if (row.ok[c] && (fastest < 0 || row.ms[c] < fastest)) fastest = row.ms[c];
    const bool ours = row.ok[kOurs];

    std::string peerRatio = "-";
    if (ours && fastest > 0) peerRatio = Ratio(row.ms[kOurs] / fastest);
    std::string floorRatio = "-";
    if (ours && row.ok[kFloor] && row.ms[kFloor] > 0) floorRatio = Ratio(row.ms[kOurs] / row.ms[kFloor]);

    double judged = -1;
    std::string goal = "-";
    switch (row.goal) {
        case Goal::PeerRatio:
            if (ours && fastest > 0) judged = row.ms[kOurs] / fastest;
            goal = "peer <= " + Ratio(row.limit);
            break;
        case Goal::FloorRatio:
            if (ours && row.ok[kFloor]) judged = row.ms[kOurs] / row.ms[kFloor];
            goal = "floor <= " + Ratio(row.limit);
            break;
        case Goal::SdlRatio:
            if (ours && row.ok[kSdl]) judged = row.ms[kOurs] / row.ms[kSdl];
            goal = "SDL2 <= " + Ratio(row.limit);
            if (judged >= 0) peerRatio += " (SDL2 " + Ratio(judged) + ")";
            break;
        case Goal::None: break;
    }
    if (row.goal != Goal::None) {
        if (judged < 0) {
            goal += " ?";
            ++verdicts.missed;
        } else if (judged <= row.limit) {
            goal += " met";
            ++verdicts.met;
        } else {
            goal += " MISSED";
            ++verdicts.missed;
        }
    }

    std::string memory = "-";
    if (ours && row.peakKiB[kOurs] >= 0 && row.pixelBytes > 0) {
        const double share = static_cast<double>(row.peakKiB[kOurs]) * 1024.0 /
                             static_cast<double>(row.pixelBytes);
        memory = MiB(row.peakKiB[kOurs]) + " (" + Ratio(share) + "x)";
        if (row.memoryLimit > 0) {
            const bool met = share <= row.memoryLimit;
            memory += met ? " ok" : " OVER";
            ++(met ? verdicts.met : verdicts.missed);
        }
    }
    const std::string peersMemory = MiB(row.peakKiB[kFreeImage]) + "/" + MiB(row.peakKiB[kSdl]) +
                                    "/" + MiB(row.peakKiB[kStb]);
    std::printf("%-22s %8s %8s %9s %8s %8s  %-18s %-14s %-9s %-16s %s\n", row.label.c_str(),
                Ms(row.ms[kFloor]).c_str(), ours ? Ms(row.ms[kOurs]).c_str() : "FAILS",
                Ms(row.ms[kFreeImage]).c_str(), Ms(row.ms[kSdl]).c_str(),
                Ms(row.ms[kStb]).c_str(), peerRatio.c_str(), goal.c_str(), floorRatio.c_str(),
                memory.c_str(), peersMemory.c_str());
    std::fflush(stdout);
}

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
    {Kind::Rgb24, "rgb24", "decode 24-bit", Goal::PeerRatio, 0.5, 1.1},
    {Kind::Rgb24TopDown, "rgb24-topdown", "decode 24-bit top-down", Goal::PeerRatio, 0.5, 1.1},
    {Kind::Rgb32, "rgb32", "decode 32-bit", Goal::PeerRatio, 0.5, 2.5},
    {Kind::Rgb32Fields, "rgb32-fields", "decode 32-bit fields", Goal::PeerRatio, 0.5, 2.5},
    {Kind::Rgb16, "rgb16", "decode 16-bit 5-5-5", Goal::PeerRatio, 0.75, 2.5},
    {Kind::Pal8, "pal8", "decode 8-bit", Goal::PeerRatio, 1.0, 1.1},
    {Kind::Pal4, "pal4", "decode 4-bit", Goal::FloorRatio, 1.5, 1.1},
    {Kind::Pal2, "pal2", "decode 2-bit", Goal::SdlRatio, 0.05, 1.1},
    {Kind::Bw1, "bw1", "decode 1-bit", Goal::PeerRatio, 1.5, 1.1},
    {Kind::Rle8, "rle8", "decode RLE8", Goal::PeerRatio, 0.25, 1.1},
    {Kind::Rle4, "rle4", "decode RLE4", Goal::PeerRatio, 0.25, 1.1},
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            options->width = 320;
            options->height = 240;
            options->runs = 3;
            options->batch = 50;
        } else if (arg == "--size" && hasValue) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0) return false;
            options->width = w;
            options->height = h;
        } else if (arg == "--runs" && hasValue) {
            options->runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--batch" && hasValue) {
            options->batch = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--dir" && hasValue) {
            options->dir = argv[++i];
        } else if (arg == "--only" && hasValue) {
            options->only = argv[++i];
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
                   "[--only TEXT]\n",
                   stderr);
        return 2;
    }
    // Large blocks come from and go back to the system at once, so that every
    // contender pays for fresh pages alike and peaks show in the resident size.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);

    mkdir(options.dir.c_str(), 0755);
    const std::string batchDir = options.dir + "/batch";
    const std::string outDir = options.dir + "/out";
    mkdir(batchDir.c_str(), 0755);
    mkdir(outDir.c_str(), 0755);

    peers::Start();
    lua_State* L = NewHostState();
    Floor floor;
    Verdicts verdicts;

    const uint32_t w = options.width, h = options.height;
    std::printf("== oku_bench: %ux%u images, %u files of %ux%u, median of %d runs after a warm-up, "
                "%ld cores\n",
                w, h, options.batch, options.batchSide, options.batchSide, options.runs,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("   times in ms (the batch: per file); peak: resident memory above the baseline, "
                "and its share of our record's pixel bytes\n\n");
    PrintHeader();

    auto wanted = [&options](const std::string& label) {
        return options.only.empty() || label.find(options.only) != std::string::npos;
    };
    for (const DecodeCase& c : kDecodeCases) {
        if (!wanted(c.label)) continue;
        const std::string path = options.dir + "/" + c.name + ".bmp";
        if (!inputs::WriteFile(path, inputs::BuildFile(c.kind, w, h, 1))) {
            std::fprintf(stderr, "oku_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        Row row;
        row.label = c.label;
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
        Measure(row, options.runs, true);
        PrintRow(row, verdicts);
    }

    // The batch of small files.
    std::vector<std::string> batch;
    if (wanted("batch")) {
    for (uint32_t i = 0; i < options.batch; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/small%04u.bmp", i);
        batch.push_back(batchDir + name);
        if (!inputs::WriteFile(batch.back(), inputs::BuildFile(Kind::Rgb24, options.batchSide,
                                                               options.batchSide, i + 2))) {
            std::fprintf(stderr, "oku_bench: cannot write %s\n", batch.back().c_str());
            return 1;
        }
    }
    const uint64_t smallBytes = uint64_t{options.batchSide} * options.batchSide * 3;
    Row small;
    small.label = "batch 64x64 24-bit";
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
    for (int c = kFreeImage; c < kColumns; ++c) script.run[c] = nullptr;
    Measure(script, options.runs, false);
    for (int c = kFreeImage; c < kColumns; ++c) {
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
    };
    const EncodeCase encodes[] = {
        {Kind::Rgb24, "rgb24", "encode 24-bit", FormatRGB},
        {Kind::Pal8, "pal8", "encode 8-bit", FormatIndexed},
        {Kind::Bw1, "bw1", "encode 1-bit", FormatBW},
    };
    for (const EncodeCase& e : encodes) {
        if (!wanted(e.label)) continue;
        const std::string source = options.dir + "/" + e.name + ".bmp";
        const std::string out = outDir + "/" + e.name;
        uint32_t stride = 0;
        uint32_t colors = 0;
        Palette palette;
        palette.Clear();
        if (e.format == FormatRGB) stride = w * 3;
        if (e.format == FormatIndexed) stride = w;
        if (e.format == FormatBW) stride = (w + 7) / 8;
        uint8_t* pixels = static_cast<uint8_t*>(ZeroAlloc(size_t{stride} * h));
        std::vector<uint8_t> rgb;
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* row = pixels + size_t{y} * stride;
            for (uint32_t x = 0; x < w; ++x) {
                if (e.format == FormatRGB) {
                    inputs::RgbAt(x, y, w, h, 1, row + 3 * x);
                } else if (e.format == FormatIndexed) {
                    row[x] = inputs::IndexAt(x, y, w, h, 256);
                } else if (inputs::IndexAt(x, y, w, h, 2) != 0) {
                    row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80u >> (x % 8));
                }
            }
        }
        if (e.format == FormatIndexed) {
            for (uint32_t c : inputs::PaletteFor(256))
                palette.Append(RgbTriple{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                         static_cast<uint8_t>(c)});
            colors = 256;
        }
        BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
        record->Init();
        record->Assign(pixels, w, h, stride, 300, e.format, colors, &palette);

        const inputs::Bytes fileBytes = inputs::BuildFile(e.kind, w, h, 1);
        if (!inputs::WriteFile(source, fileBytes)) {
            std::fprintf(stderr, "oku_bench: cannot write %s\n", source.c_str());
            return 1;
        }
        void* fiImage = peers::FreeImagePrepare(source.c_str());
        void* sdlImage = e.format == FormatBW ? nullptr : peers::SdlPrepare(source.c_str());

        Row row;
        row.label = e.label;
        row.goal = Goal::PeerRatio;
        row.limit = 1.0;
        row.pixelBytes = uint64_t{stride} * h;
        const std::string floorPath = out + "-floor.bmp";
        const std::string oursPath = out + "-ours.bmp";
        const std::string fiPath = out + "-freeimage.bmp";
        const std::string sdlPath = out + "-sdl2.bmp";
        const std::string stbPath = out + "-stb.bmp";
        // Every contender writes a new file each run: the file of the run
        // before is removed first, within the time. Replacing an existing
        // file (ours flushes it to storage first, the peers truncate it in
        // place) has a row of its own below.
        row.run[kFloor] = [&floorPath, &fileBytes] {
            RemoveFileUtf8(floorPath.c_str());
            return WriteWhole(floorPath.c_str(), fileBytes);
        };
#ifdef OKU_BENCH_HAS_WRITER
        row.run[kOurs] = [record, &oursPath] {
            RemoveFileUtf8(oursPath.c_str());
            return WriteBmpFile(BenchSink(), oursPath.c_str(), record) == 0;
        };
#endif
        if (fiImage != nullptr)
            row.run[kFreeImage] = [fiImage, &fiPath] {
                RemoveFileUtf8(fiPath.c_str());
                return peers::FreeImageEncode(fiImage, fiPath.c_str());
            };
        if (sdlImage != nullptr)
            row.run[kSdl] = [sdlImage, &sdlPath] {
                RemoveFileUtf8(sdlPath.c_str());
                return peers::SdlEncode(sdlImage, sdlPath.c_str());
            };
        // stb writes 24-bit files only.
        if (e.format == FormatRGB)
            row.run[kStb] = [record, &stbPath] {
                RemoveFileUtf8(stbPath.c_str());
                return peers::StbEncodeRgb(record->pixels, static_cast<int>(record->width),
                                           static_cast<int>(record->height), stbPath.c_str());
            };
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
        Measure(replacing, options.runs, true);
        PrintRow(replacing, verdicts);
#endif
        peers::FreeImageRelease(fiImage);
        peers::SdlRelease(sdlImage);
        BitmapData::Destroy(record);
    }

    std::printf("\n== goals met: %d, not met: %d\n", verdicts.met, verdicts.missed);
    lua_close(L);
    return 0;
}
