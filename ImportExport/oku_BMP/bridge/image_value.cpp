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

LBitmapData* CheckImage(lua_State* L, int index) {
    luaL_checktype(L, index, LUA_TUSERDATA);
    LBitmapData* value = static_cast<LBitmapData*>(luaL_checkudata(L, index, kImageTypeName));
    if (value == nullptr) luaL_typerror(L, index, kImageTypeName);
    return value;
}
