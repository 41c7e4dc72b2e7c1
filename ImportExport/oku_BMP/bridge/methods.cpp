#include "bridge/methods.h"

#include <cstdint>

#include "bridge/image_value.h"
#include "bridge/text.h"
#include "image/pixel_access.h"

namespace {

// The one release routine of Delete and __gc: frees the record once and
// leaves the value released, so that a second call frees nothing.
void ReleaseImage(LBitmapData* value) {
    if (value->bitmap == nullptr) return;
    BitmapData::Destroy(value->bitmap);
    value->bitmap = nullptr;
}

// Figures are unsigned 32-bit fields; as Lua numbers they are never negative.
void PushFigure(lua_State* L, uint32_t figure) {
    lua_pushnumber(L, static_cast<lua_Number>(figure));
}

// The queries read self at index 1 and ignore what follows it; a released
// image answers with no values.
template <uint32_t (BitmapData::*figure)() const>
int FigureQuery(lua_State* L) {
    const BitmapData* record = CheckImage(L, 1)->bitmap;
    if (record == nullptr) return 0;
    PushFigure(L, (record->*figure)());
    return 1;
}

int FormatTest(lua_State* L, PixelFormat format) {
    const BitmapData* record = CheckImage(L, 1)->bitmap;
    if (record == nullptr) return 0;
    lua_pushboolean(L, record->Format() == format);
    return 1;
}

int IsRGB(lua_State* L) { return FormatTest(L, FormatRGB); }
int IsGray(lua_State* L) { return FormatTest(L, FormatGray); }
int IsIndexed(lua_State* L) { return FormatTest(L, FormatIndexed); }
int IsBW(lua_State* L) { return FormatTest(L, FormatBW); }

// Releases the last argument, so a:Delete(b) releases b. The full collection
// runs on every call, also when nothing was freed.
int Delete(lua_State* L) {
    const int self = ArgumentIndex(L, -1, kImageTypeName);
    LBitmapData* value = static_cast<LBitmapData*>(luaL_checkudata(L, self, kImageTypeName));
    ReleaseImage(value);
    lua_gc(L, LUA_GCCOLLECT, 0);
    ForgiveCollectorCharge(L);
    return 0;
}

// a:IsEqual(b): b at index -1 is taken first; when it is released, self is
// not looked at.
int IsEqual(lua_State* L) {
    const BitmapData* other = CheckImage(L, -1)->bitmap;
    if (other == nullptr) {
        ReportFunctionError(L, "IsEqual", "No image");
        lua_pushboolean(L, 0);
        return 1;
    }
    const BitmapData* self = CheckImage(L, -2)->bitmap;
    if (self == nullptr) {
        ReportFunctionError(L, "IsEqual", "No image");
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, IsSameImage(*self, *other));
    return 1;
}

// image:GetColor(x, y): y at index -1, x at -2, self at -3. They stay on the
// stack while the table is built, so the image cannot be collected meanwhile.
int GetColor(lua_State* L) {
    const lua_Integer y = luaL_checkinteger(L, ArgumentIndex(L, -1, "number"));
    const lua_Integer x = luaL_checkinteger(L, ArgumentIndex(L, -2, "number"));
    const BitmapData* record = CheckImage(L, -3)->bitmap;
    if (record == nullptr) {
        ReportFunctionError(L, "GetColor", "No image");
        return 0;
    }
    // Outside the image there is no colour to give: no values, no text.
    if (!IsInsideImage(*record, x, y)) return 0;
    const uint8_t channels[3] = {RedAt(*record, x, y), GreenAt(*record, x, y),
                                 BlueAt(*record, x, y)};
    lua_createtable(L, 0, 0);
    for (int key = 1; key <= 3; ++key) {
        lua_pushnumber(L, key);
        lua_pushnumber(L, channels[key - 1]);
        lua_rawset(L, -3);
    }
    return 1;
}

int CollectImage(lua_State* L);

// True when the value at index 1 carries the registry's image metatable, or
// one whose own __gc is CollectImage (what the collector calls it for, even
// after the registry entry was replaced). Scripts can reach __gc through the
// metatable and hand it any userdata, whose block is no image to free.
bool IsImageValue(lua_State* L) {
    if (lua_getmetatable(L, 1) == 0) return false;
    lua_getfield(L, LUA_REGISTRYINDEX, kImageTypeName);
    bool image = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 1);
    if (!image) {
        lua_pushstring(L, "__gc");
        lua_rawget(L, -2);
        image = lua_tocfunction(L, -1) == CollectImage;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return image;
}

int CollectImage(lua_State* L) {
    LBitmapData* value = static_cast<LBitmapData*>(lua_touserdata(L, 1));
    if (value == nullptr || !IsImageValue(L)) return luaL_typerror(L, 1, kImageTypeName);
    ReleaseImage(value);
    return 0;
}

// The block's address, not the record's: the text stays the same after Delete.
int ImageToString(lua_State* L) {
    lua_pushfstring(L, "LBitmapData: %p", lua_touserdata(L, 1));
    return 1;
}

}  // namespace

const luaL_Reg LBitmapDataMethods[] = {
    {"Width", FigureQuery<&BitmapData::Width>},
    {"Height", FigureQuery<&BitmapData::Height>},
    {"Padding", FigureQuery<&BitmapData::PaddingBytes>},
    {"Stride", FigureQuery<&BitmapData::Stride>},
    {"Bpp", FigureQuery<&BitmapData::BitsPerPixel>},
    {"Resolution", FigureQuery<&BitmapData::Resolution>},
    {"Delete", Delete},
    {"IsEqual", IsEqual},
    {"IsRGB", IsRGB},
    {"IsGray", IsGray},
    {"IsIndexed", IsIndexed},
    {"IsBW", IsBW},
    {"GetColor", GetColor},
    {nullptr, nullptr},
};

const luaL_Reg LBitmapDataMetaMethods[] = {
    {"__gc", CollectImage},
    {"__tostring", ImageToString},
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

namespace {

// Sets each function of `entries` in the table at `table` that lacks it;
// raw, so that a host's table with metamethods of its own sees no calls.
void SetMissing(lua_State* L, int table, const luaL_Reg* entries) {
    for (const luaL_Reg* entry = entries; entry->name != nullptr; ++entry) {
        lua_pushstring(L, entry->name);
        lua_rawget(L, table);
        const bool missing = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!missing) continue;
        lua_pushstring(L, entry->name);
        lua_pushcfunction(L, entry->func);
        lua_rawset(L, table);
    }
}

}  // namespace

void CompleteImageMetatable(lua_State* L) {
    const int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, kImageTypeName);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        luaL_newmetatable(L, kImageTypeName);
    }
    // Images would get no methods and no __gc, so their blocks would never
    // be freed: no quiet way on from there.
    if (!lua_istable(L, -1))
        luaL_error(L, "oku_BMP: the registry's \"%s\" entry is a %s, not a metatable",
                   kImageTypeName, luaL_typename(L, -1));
    {
        const int table = lua_gettop(L);
        SetMissing(L, table, LBitmapDataMetaMethods);
        lua_pushstring(L, kIndexKey);
        lua_rawget(L, table);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushstring(L, kIndexKey);
            lua_pushvalue(L, -2);
            lua_rawset(L, table);
        }
        if (lua_istable(L, -1)) SetMissing(L, lua_gettop(L), LBitmapDataMethods);
    }
    lua_settop(L, top);
}
