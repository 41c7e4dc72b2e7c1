#include "targets.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bmp/byte_order.h"
#include "bridge/lua_api.h"
#include "read_invariants.h"
#include "tiny_fixtures.h"

extern "C" {
#include <lualib.h>
}

namespace {

using testing_bmp::CapturedConsole;
using testing_bmp::CheckedRead;

// One Lua state for the whole run, with a CallBack that drops the texts.
lua_State* TargetState() {
    static lua_State* L = [] {
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        luaL_dostring(state, "function CallBack(text) end");
        return state;
    }();
    return L;
}

CapturedConsole& Console() {
    static CapturedConsole console;
    return console;
}

[[noreturn]] void Finding(const std::string& what) {
    // Straight to the descriptor: stderr is captured.
    const std::string line = "fuzz finding: " + what + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
    std::abort();
}

struct Control {
    bool bigEndian;
    uint64_t cancelAtPoll;
};

Control ApplyControl(uint8_t byte) {
    Control c{(byte & 1u) != 0, static_cast<uint64_t>((byte >> 1) & 7u)};
    hostIsBigEndian = c.bigEndian;
    platformSeam.cancelPolls = 0;
    platformSeam.cancelAtPoll = c.cancelAtPoll;
    platformSeam.failAllocAt = 0;
    return c;
}

void ResetControl() {
    hostIsBigEndian = DetectHostIsBigEndian();
    platformSeam.cancelAtPoll = 0;
}

}  // namespace

int ReadTarget(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Images that would need more than this are refused as a machine with
    // little memory would refuse them, which keeps every input fast.
    platformSeam.allocLimit = 8u << 20;
    const Control control = ApplyControl(data[size - 1]);
    const CheckedRead r = testing_bmp::ReadAndCheck(TargetState(), data, size - 1,
                                                    control.cancelAtPoll != 0, &Console());
    ResetControl();
    if (!r.fault.empty()) Finding(r.fault);
    return r.status;
}

std::vector<SeedInput> SeedInputs() {
    std::vector<SeedInput> seeds;
    for (const testing_bmp::TinyFixture& f : testing_bmp::TinyFixtures()) {
        // As stored, on a big-endian host, and cancelled at the first poll.
        const uint8_t controls[] = {0, 1, 2};
        for (uint8_t control : controls) {
            SeedInput seed{f.name + " control " + std::to_string(control), f.bytes};
            seed.bytes.push_back(control);
            seeds.push_back(seed);
        }
    }
    return seeds;
}
