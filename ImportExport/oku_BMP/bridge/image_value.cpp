#include "bridge/image_value.h"

#include "bridge/lua_api.h"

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
    return value;
}

int ArgumentIndex(lua_State* L, int index, const char* expected) {
    if (index >= 0 || index <= LUA_REGISTRYINDEX) return index;
    const int top = lua_gettop(L);
    if (-index > top) luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got no value", expected));
    return top + index + 1;
}

LBitmapData* CheckImage(lua_State* L, int index) {
    const int at = ArgumentIndex(L, index, "userdata");
    luaL_checktype(L, at, LUA_TUSERDATA);
    LBitmapData* value = static_cast<LBitmapData*>(luaL_checkudata(L, at, kImageTypeName));
    if (value == nullptr) luaL_typerror(L, at, kImageTypeName);
    return value;
}
