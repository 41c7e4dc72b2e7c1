#include "bridge/methods.h"

#include "bridge/image_value.h"

const luaL_Reg LBitmapDataMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg LBitmapDataMetaMethods[] = {
    {nullptr, nullptr},
};

void FillImageMetatable(lua_State* L, int index) {
    const int table = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    for (const luaL_Reg* entry = LBitmapDataMetaMethods; entry->name != nullptr; ++entry) {
        lua_pushcfunction(L, entry->func);
        lua_setfield(L, table, entry->name);
    }
    lua_newtable(L);
    for (const luaL_Reg* entry = LBitmapDataMethods; entry->name != nullptr; ++entry) {
        lua_pushcfunction(L, entry->func);
        lua_setfield(L, -2, entry->name);
    }
    lua_setfield(L, table, kIndexKey);
}
