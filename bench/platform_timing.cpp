// oku_platform_timing: figures for the platform layer and the writer, in the
// conditions a host meets, without peers:
//   poll    the cost of one cancel poll with no event, per way of watching
//   cold    a 24-bit decode back to back, and each after an idle pause
//   encode  24-, 8- and 1-bit encodes to a new file, against one write of
//           the same bytes
// It prints figures and ratios and judges nothing.
//   oku_platform_timing [--dir D] [--pause SECONDS] [--runs N] [--size WxH] [--only 1-bit]
//                       [SECTION...]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "bmp/reader.h"
#include "bmp/writer.h"
#include "bridge/progress.h"
#include "image/bitmap_data.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Options {
    std::string dir = "/tmp";
    unsigned pause = 3;
    int runs = 7;
    uint32_t width = 6000, height = 4000;
    std::string only;  // one encode's label, "1-bit"
    std::vector<std::string> sections;
};

bool Wanted(const Options& o, const char* section) {
    return o.sections.empty() ||
           std::find(o.sections.begin(), o.sections.end(), section) != o.sections.end();
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A photo-like 24-bit picture: smooth gradients with noise.
std::vector<uint8_t> Rgb24File(uint32_t w, uint32_t h) {
    const uint32_t rowBytes = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> file = {'B', 'M'};
    file.reserve(54 + size_t{rowBytes} * h);
    PutLe(file, 54 + rowBytes * h, 4);
    PutLe(file, 0, 4);
    PutLe(file, 54, 4);
    PutLe(file, 40, 4);
    PutLe(file, w, 4);
    PutLe(file, h, 4);
    PutLe(file, 1, 2);
    PutLe(file, 24, 2);
    for (int i = 0; i < 6; ++i) PutLe(file, 0, 4);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            const uint32_t n = (noise >> 16) & 15u;
            file.push_back(static_cast<uint8_t>((x * 255u / w + n) & 0xffu));
            file.push_back(static_cast<uint8_t>((y * 255u / h + n) & 0xffu));
            file.push_back(static_cast<uint8_t>(((x + y) * 127u / (w + h) + n) & 0xffu));
        }
        for (uint32_t p = w * 3; p < rowBytes; ++p) file.push_back(0);
    }
    return file;
}

bool WriteWhole(const std::string& path, const void* bytes, size_t count) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(bytes, count, 1, out) == 1;
    return std::fclose(out) == 0 && ok;
}

lua_State* NewState() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, "function CallBack(text) end");
    return L;
}

const char* WatchName(CancelWatch watch) {
    switch (watch) {
        case CancelWatch::Ring: return "completion ring";
        case CancelWatch::Queue: return "notice count";
        default: return "lookup";
    }
}

void Poll(const Options&) {
    std::printf("cancel poll, no event (ns per poll, median of 9 x 200000):\n");
    platformSeam.watchFromFirstPoll = true;
    for (CancelWatch most : {CancelWatch::Ring, CancelWatch::Queue, CancelWatch::Lookup}) {
        platformSeam.cancelWatchAtMost = most;
        IsCancelRequested();
        std::vector<double> runs;
        constexpr int kPolls = 200000;
        for (int r = 0; r < 9; ++r) {
            const auto start = Clock::now();
            for (int i = 0; i < kPolls; ++i)
                if (IsCancelRequested()) std::printf("  (a cancel?)\n");
            runs.push_back(MsSince(start) * 1e6 / kPolls);
        }
        std::printf("  at most %-16s in use %-16s %8.1f ns\n", WatchName(most),
                    WatchName(CancelWatchInUse()), Median(runs));
    }
    platformSeam.cancelWatchAtMost = CancelWatch::Ring;
}

double DecodeMs(lua_State* L, const std::string& path) {
    BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
    record->Init();
    const auto start = Clock::now();
    const int status = ReadBmpFile(HostProgressSink(L), path.c_str(), record);
    const double ms = MsSince(start);
    BitmapData::Destroy(record);
    return status == 0 ? ms : -1.0;
}

void Cold(const Options& o, lua_State* L) {
    const std::string path = o.dir + "/oku-timing-rgb24.bmp";
    const std::vector<uint8_t> file = Rgb24File(o.width, o.height);
    if (!WriteWhole(path, file.data(), file.size())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    DecodeMs(L, path);
    std::vector<double> warm, cold;
    for (int r = 0; r < o.runs; ++r) warm.push_back(DecodeMs(L, path));
    for (int r = 0; r < 3; ++r) {
        std::this_thread::sleep_for(std::chrono::seconds(o.pause));
        cold.push_back(DecodeMs(L, path));
    }
    std::printf("24-bit %ux%u decode: back to back %.1f ms, after %u s idle %.1f ms (%.2fx)\n",
                o.width, o.height, Median(warm), o.pause, Median(cold),
                Median(cold) / Median(warm));
    std::printf("  after each pause:");
    for (double ms : cold) std::printf(" %.1f", ms);
    std::printf(" ms\n");
    unlink(path.c_str());
}

void Encode(const Options& o, lua_State* L) {
    struct Case {
        const char* label;
        PixelFormat format;
        uint32_t stride;
    };
    const uint32_t w = o.width, h = o.height;
    const Case cases[] = {{"24-bit", FormatRGB, w * 3},
                          {"8-bit", FormatIndexed, w},
                          {"1-bit", FormatBW, (w + 7) / 8}};
    std::printf("encode %ux%u to a new file (median of %d; floor: one write of the file):\n", w, h,
                o.runs);
    for (const Case& c : cases) {
        if (!o.only.empty() && o.only != c.label) continue;
        uint8_t* pixels = static_cast<uint8_t*>(ZeroAlloc(size_t{c.stride} * h));
        uint32_t noise = 99;
        for (size_t i = 0; i < size_t{c.stride} * h; ++i) {
            noise = noise * 1103515245u + 12345u;
            pixels[i] = static_cast<uint8_t>(noise >> 24);
        }
        Palette palette;
        palette.Clear();
        for (uint32_t i = 0; i < 256; ++i)
            palette.Append(RgbTriple{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
        BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
        record->Init();
        record->Assign(pixels, w, h, c.stride, 300, c.format, c.format == FormatIndexed ? 256 : 0,
                       &palette);
        const std::string ours = o.dir + "/oku-timing-ours.bmp";
        const std::string floor = o.dir + "/oku-timing-floor.bmp";
        std::vector<double> oursMs, floorMs;
        WriteBmpFile(HostProgressSink(L), ours.c_str(), record);
        struct stat info;
        stat(ours.c_str(), &info);
        std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size), 7);
        // The file of the run before is removed outside the time, as in the
        // benchmark.
        for (int r = 0; r < o.runs; ++r) {
            unlink(ours.c_str());
            auto start = Clock::now();
            if (WriteBmpFile(HostProgressSink(L), ours.c_str(), record) != 0) std::printf("  (write failed)\n");
            oursMs.push_back(MsSince(start));
            unlink(floor.c_str());
            start = Clock::now();
            WriteWhole(floor, bytes.data(), bytes.size());
            floorMs.push_back(MsSince(start));
        }
        std::printf("  %-7s ours %7.2f ms  floor %7.2f ms  ours/floor %.2f\n", c.label,
                    Median(oursMs), Median(floorMs), Median(oursMs) / Median(floorMs));
        unlink(ours.c_str());
        unlink(floor.c_str());
        BitmapData::Destroy(record);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            o.dir = argv[++i];
        } else if (arg == "--pause" && i + 1 < argc) {
            o.pause = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--runs" && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (arg == "--size" && i + 1 < argc) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
                o.width = w;
                o.height = h;
            }
        } else {
            o.sections.push_back(arg);
        }
    }
    lua_State* L = NewState();
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    if (Wanted(o, "poll")) Poll(o);
    if (Wanted(o, "cold")) Cold(o, L);
    if (Wanted(o, "encode")) Encode(o, L);
    lua_close(L);
    return 0;
}
