// Two Lua states in two threads, as a host that runs scripts in parallel
// has them: each requires the module through package.cpath and reads,
// writes, compares and drops or deletes images, with progress texts and
// cancel polls, while the other does the same, then both stand idle long
// enough for the block kept after a free to be given back by the thread
// that watches it, and read once more. Built with ThreadSanitizer, which
// fails the run on any data race between them.
//   oku_two_states MODULE_FOLDER WORK_FOLDER
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

constexpr uint32_t kWidth = 1024;
// 4.1 MiB of rows: the writer's second thread runs too, and each image is a
// large block, kept after its free.
constexpr uint32_t kHeight = 1400;
constexpr int kRounds = 6;
// Longer than a freed block is kept.
constexpr int kIdleMs = 6500;

int Idle(lua_State*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
    return 0;
}

void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

// A 24-bit bottom-up file with a pattern that differs by `seed`.
bool WriteInput(const std::string& path, uint32_t seed) {
    const uint32_t rowBytes = (kWidth * 3 + 3) / 4 * 4;
    std::string file = "BM";
    PutLe(file, 54 + rowBytes * kHeight, 4);
    PutLe(file, 0, 4);
    PutLe(file, 54, 4);
    PutLe(file, 40, 4);
    PutLe(file, kWidth, 4);
    PutLe(file, kHeight, 4);
    PutLe(file, 1, 2);
    PutLe(file, 24, 2);
    PutLe(file, 0, 4);
    PutLe(file, rowBytes * kHeight, 4);
    PutLe(file, 2835, 4);
    PutLe(file, 2835, 4);
    PutLe(file, 0, 4);
    PutLe(file, 0, 4);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < rowBytes; ++x) file.push_back(static_cast<char>((x * 7 + y * 13 + seed) & 0xffu));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return std::fclose(out) == 0 && written;
}

const char kScript[] = R"(
local folder, input, output, rounds, idle = ...
package.cpath = folder .. "/?.so;" .. package.cpath
local oku = require "oku_BMP"
local progress, statuses = 0, {}
function CallBack(text)
  if text:find(":%%") then progress = progress + 1 else statuses[#statuses + 1] = text end
end
for round = 1, rounds do
  local image = assert(oku.FromBMP(input), statuses[#statuses])
  assert(image:Width() == 1024 and image:IsRGB())
  assert(oku.ToBMP(image, output), statuses[#statuses])
  local again = assert(FromBMP(output), statuses[#statuses])
  assert(again:IsEqual(image), "the copy differs")
  assert(#again:GetColor(5, 7) == 3)
  -- Half to Delete, half to the collector.
  if round % 2 == 0 then image:Delete() end
end
collectgarbage("collect")
local last = assert(FromBMP(input), statuses[#statuses])
last:Delete()
idle()
last = assert(FromBMP(input), statuses[#statuses])
last:Delete()
return progress, #statuses
)";

struct Run {
    std::string moduleFolder, input, output;
    bool ok = false;
    std::string message;
};

// Both threads wait here, so that their requires meet.
std::atomic<int> waiting{2};

void RunState(Run* run) {
    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        run->message = "no Lua state";
        return;
    }
    luaL_openlibs(L);
    if (luaL_loadbuffer(L, kScript, sizeof kScript - 1, "two_states") != 0) {
        run->message = lua_tostring(L, -1);
    } else {
        lua_pushstring(L, run->moduleFolder.c_str());
        lua_pushstring(L, run->input.c_str());
        lua_pushstring(L, run->output.c_str());
        lua_pushinteger(L, kRounds);
        lua_pushcfunction(L, &Idle);
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        if (lua_pcall(L, 5, 2, 0) != 0) {
            run->message = lua_tostring(L, -1);
        } else {
            char figures[96];
            std::snprintf(figures, sizeof figures, "%d progress texts, %d status texts",
                          static_cast<int>(lua_tointeger(L, -2)), static_cast<int>(lua_tointeger(L, -1)));
            run->message = figures;
            run->ok = lua_tointeger(L, -2) > 0;
        }
    }
    lua_close(L);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: oku_two_states MODULE_FOLDER WORK_FOLDER\n", stderr);
        return 2;
    }
    Run runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i].moduleFolder = argv[1];
        runs[i].input = std::string(argv[2]) + "/input" + std::to_string(i) + ".bmp";
        runs[i].output = std::string(argv[2]) + "/output" + std::to_string(i) + ".bmp";
        if (!WriteInput(runs[i].input, static_cast<uint32_t>(i))) {
            std::fprintf(stderr, "cannot write %s\n", runs[i].input.c_str());
            return 1;
        }
    }
    // Not loaded beforehand: both states require the module at once, as two
    // scripts started together do, so that whatever its loading writes is
    // seen racing.
    std::thread first(RunState, &runs[0]);
    std::thread second(RunState, &runs[1]);
    first.join();
    second.join();
    int status = 0;
    for (const Run& run : runs) {
        std::printf("%s: %s\n", run.ok ? "ok" : "FAILED", run.message.c_str());
        if (!run.ok) status = 1;
    }
    return status;
}
