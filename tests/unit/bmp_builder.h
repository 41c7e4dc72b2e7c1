// Builds BMP files in memory for tests, field by field, and gives the tests
// a scratch folder, a progress sink that keeps the texts, and a Lua state
// for the tests of the script functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/lua_api.h"
#include "bridge/progress.h"
#include "image/bitmap_data.h"
#include "platform/platform.h"

extern "C" {
#include <lualib.h>
}

namespace testing_bmp {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void SetLe32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header fields with the defaults of a plain 40-byte Windows header.
struct BmpRecipe {
    uint32_t width = 1;
    int32_t height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    std::vector<RgbTriple> palette;  // written as blue, green, red, 0
    int64_t clrUsed = -1;            // -1: the palette's size
    int64_t offBits = -1;            // -1: right behind the table
    uint32_t xPelsPerMeter = 2835;
    uint32_t infoSize = 40;          // 12: the 16-bit fields and 3-byte table entries;
                                     // 16 to 39: the 40-byte fields cut to that length
    bool withMasks = false;          // write the masks (40-byte header: after it)
    uint32_t masks[3] = {0, 0, 0};
    Bytes data;                      // pixel data as stored
};

inline Bytes Build(const BmpRecipe& s) {
    const bool core = s.infoSize == 12;
    Bytes table;
    for (const RgbTriple& c : s.palette) {
        table.push_back(c.blue);
        table.push_back(c.green);
        table.push_back(c.red);
        if (!core) table.push_back(0);
    }
    Bytes masks;
    if (s.withMasks)
        for (uint32_t m : s.masks) PutLe32(masks, m);
    Bytes extra;
    if (s.infoSize > 40) {
        extra = masks;
        masks.clear();
        extra.resize(s.infoSize - 40, 0);
    }
    Bytes info;  // the info header after biSize
    if (core) {
        PutLe16(info, static_cast<uint16_t>(s.width));
        PutLe16(info, static_cast<uint16_t>(s.height));
        PutLe16(info, 1);
        PutLe16(info, s.bits);
    } else {
        PutLe32(info, s.width);
        PutLe32(info, static_cast<uint32_t>(s.height));
        PutLe16(info, 1);
        PutLe16(info, s.bits);
        PutLe32(info, s.compression);
        PutLe32(info, static_cast<uint32_t>(s.data.size()));
        PutLe32(info, s.xPelsPerMeter);
        PutLe32(info, s.xPelsPerMeter);
        PutLe32(info, s.clrUsed >= 0 ? static_cast<uint32_t>(s.clrUsed)
                                     : static_cast<uint32_t>(s.palette.size()));
        PutLe32(info, 0);
        if (s.infoSize >= 16 && s.infoSize < 40) info.resize(s.infoSize - 4);
    }
    const uint32_t off = s.offBits >= 0 ? static_cast<uint32_t>(s.offBits)
                                        : static_cast<uint32_t>(18 + info.size() + extra.size() +
                                                                masks.size() + table.size());
    Bytes out;
    out.push_back('B');
    out.push_back('M');
    PutLe32(out, static_cast<uint32_t>(off + s.data.size()));
    PutLe16(out, 0);
    PutLe16(out, 0);
    PutLe32(out, off);
    PutLe32(out, s.infoSize);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), masks.begin(), masks.end());
    out.insert(out.end(), table.begin(), table.end());
    if (s.offBits >= 0) out.resize(static_cast<size_t>(s.offBits) > out.size() ? static_cast<size_t>(s.offBits) : out.size(), 0);
    out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// Rows given top row first, each padded to 4 bytes, stored bottom row first.
inline Bytes BottomUp(const std::vector<Bytes>& rows) {
    Bytes out;
    for (size_t i = rows.size(); i-- > 0;) {
        out.insert(out.end(), rows[i].begin(), rows[i].end());
        out.resize(out.size() + (4 - rows[i].size() % 4) % 4, 0);
    }
    return out;
}

// A 16-bit file with 5-6-5 masks behind a 40-byte header; rows top first.
inline BmpRecipe Masked565(uint32_t width, const std::vector<Bytes>& rows) {
    BmpRecipe s;
    s.width = width;
    s.height = static_cast<int32_t>(rows.size());
    s.bits = 16;
    s.compression = 3;
    s.withMasks = true;
    s.masks[0] = 0xF800;
    s.masks[1] = 0x07E0;
    s.masks[2] = 0x001F;
    s.data = BottomUp(rows);
    return s;
}

inline std::vector<RgbTriple> GrayTable(uint32_t n) {
    std::vector<RgbTriple> t;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t v = static_cast<uint8_t>(n > 1 ? i * 255 / (n - 1) : 0);
        t.push_back(RgbTriple{v, v, v});
    }
    return t;
}

inline std::string ScratchDir() {
    const char* base = std::getenv("OKU_TEST_TMP");
    std::string dir = base != nullptr ? base : "/tmp/oku_unit_tests";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return "/tmp";
    return dir;
}

inline std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = ScratchDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return path;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

inline Bytes ReadFile(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return out;
}

// A fresh record as FromBMP makes it; free with BitmapData::Destroy.
inline BitmapData* NewRecord() {
    BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
    record->Init();
    return record;
}

// A progress sink with the bridge's rules (the module-wide last percentage,
// the cancel poll) that keeps the texts it would send to the host.
struct ProgressRecorder {
    std::vector<std::string> texts;
    ProgressTexts delivery{this, [](void* context, const char* text) {
                               static_cast<ProgressRecorder*>(context)->texts.emplace_back(text);
                           }};

    ProgressRecorder() = default;
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;

    ProgressSink Sink() { return TextProgressSink(&delivery); }
    std::vector<std::string> Texts() const { return texts; }
};

// A Lua state whose CallBack collects the texts in the global table `texts`.
struct LuaFixture {
    lua_State* L;
    LuaFixture() : L(luaL_newstate()) {
        luaL_openlibs(L);
        luaL_dostring(L, "texts = {} function CallBack(t) texts[#texts + 1] = t end");
    }
    ~LuaFixture() { lua_close(L); }
    LuaFixture(const LuaFixture&) = delete;
    LuaFixture& operator=(const LuaFixture&) = delete;

    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        lua_getglobal(L, "texts");
        const int n = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, -1, i);
            out.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
    void ClearTexts() { luaL_dostring(L, "texts = {}"); }
};

}  // namespace testing_bmp
