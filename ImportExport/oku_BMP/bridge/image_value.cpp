#include "bridge/image_value.h"

#include <cstdint>

#include "bridge/lua_api.h"

namespace {

// Registry key of the image bytes not yet charged to the collector (a number).
const char kUnchargedKey = 0;
// Smaller images are charged together, in one step per this many bytes:
// a step per small image would cost a loop that reads many of them.
constexpr uint64_t kChargeFrom = uint64_t{1} << 20;

// The collector sees only the small userdata, not the pixel block behind
// it: left alone, it would let dropped images pile up by the gigabyte while
// the Lua heap stays tiny. A step worth the records' bytes charges them as
// if Lua had allocated them, so a loop that drops its images collects them
// at the pace it makes them; a script that calls Delete keeps a small heap,
// where such a step costs next to nothing.
void ChargeCollector(lua_State* L, const BitmapData& record) {
    lua_pushlightuserdata(L, const_cast<char*>(&kUnchargedKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    // Scripts can reach the registry: only a figure this code stores counts.
    const lua_Number stored = lua_tonumber(L, -1);
    lua_pop(L, 1);
    uint64_t owed = stored > 0 && stored < static_cast<lua_Number>(kChargeFrom)
                        ? static_cast<uint64_t>(stored)
                        : 0;
    owed += sizeof(BitmapData) + uint64_t{record.Stride()} * uint64_t{record.Height()};
    const bool step = owed >= kChargeFrom;
    lua_pushlightuserdata(L, const_cast<char*>(&kUnchargedKey));
    lua_pushnumber(L, step ? 0 : static_cast<lua_Number>(owed));
    lua_rawset(L, LUA_REGISTRYINDEX);
    if (!step) return;
    // Lua turns the figure into bytes in a size that may have 32 bits (the
    // Windows target, LuaJIT without its 64-bit collector): below 4 GiB, so
    // that it cannot wrap.
    constexpr uint64_t kMostKibibytes = (uint64_t{1} << 22) - 1;
    const uint64_t kibibytes = (owed + 1023u) / 1024u;
    lua_gc(L, LUA_GCSTEP,
           static_cast<int>(kibibytes < kMostKibibytes ? kibibytes : kMostKibibytes));
}

}  // namespace

void ForgiveCollectorCharge(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kUnchargedKey));
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

LBitmapData* PushImage(lua_State* L, BitmapData* record) {
    if (record == nullptr) return nullptr;
    LBitmapData* value = static_cast<LBitmapData*>(lua_newuserdata(L, sizeof(LBitmapData)));
    value->bitmap = record;
    lua_getfield(L, LUA_REGISTRYINDEX, kImageTypeName);
    // Anything but a table there would be taken as one by lua_setmetatable,
    // which checks nothing: the value then stays without a metatable, as
    // with nil.
    if (lua_istable(L, -1))
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
    ChargeCollector(L, *record);
    return value;
}

int ArgumentIndex(lua_State* L, int index, const char* expected) {
    if (index >= 0 || index <= LUA_REGISTRYINDEX) return index;
    const int top = lua_gettop(L);
    if (-index > top)
        luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got no value", expected));
    return top + index + 1;
}

LBitmapData* CheckImage(lua_State* L, int index) {
    const int at = ArgumentIndex(L, index, "userdata");
    luaL_checktype(L, at, LUA_TUSERDATA);
    LBitmapData* value = static_cast<LBitmapData*>(luaL_checkudata(L, at, kImageTypeName));
    if (value == nullptr) luaL_typerror(L, at, kImageTypeName);
    return value;
}
