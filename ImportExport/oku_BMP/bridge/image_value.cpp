#include "bridge/image_value.h"

#include "bridge/lua_api.h"

LBitmapData* PushImage(lua_State* L, BitmapData* record) {
    if (record == nullptr) return nullptr;
    LBitmapData* value = static_cast<LBitmapData*>(lua_newuserdata(L, sizeof(LBitmapData)));
    value->bitmap = record;
    lua_getfield(L, LUA_REGISTRYINDEX, kImageTypeName);
    lua_setmetatable(L, -2);
    return value;
}

void CheckArgumentPresent(lua_State* L, int index, const char* expected) {
    // Positive indices past the top already read as "no value" in Lua itself.
    const bool relative = index < 0 && index > LUA_REGISTRYINDEX;
    if (relative && -index > lua_gettop(L))
        luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got no value", expected));
}

LBitmapData* CheckImage(lua_State* L, int index) {
    CheckArgumentPresent(L, index, "userdata");
    luaL_checktype(L, index, LUA_TUSERDATA);
    LBitmapData* value = static_cast<LBitmapData*>(luaL_checkudata(L, index, kImageTypeName));
    if (value == nullptr) luaL_typerror(L, index, kImageTypeName);
    return value;
}
