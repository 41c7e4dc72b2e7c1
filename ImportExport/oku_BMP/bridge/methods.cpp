#include "bridge/methods.h"

#include "bridge/image_value.h"

namespace {

// The collector's release: frees the record unless Delete already did.
int CollectImage(lua_State* L) {
    LBitmapData* value = static_cast<LBitmapData*>(lua_touserdata(L, 1));
    if (value == nullptr) return luaL_typerror(L, 1, kImageTypeName);
    if (value->bitmap != nullptr) {
        BitmapData::Destroy(value->bitmap);
        value->bitmap = nullptr;
    }
    return 0;
}

}  // namespace

const luaL_Reg LBitmapDataMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg LBitmapDataMetaMethods[] = {
    {"__gc", CollectImage},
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
