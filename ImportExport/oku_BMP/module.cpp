// The module's entries: register_in_engine for hosts, on Linux also
// luaopen_oku_BMP for require; the start-up initialiser of the byte-order
// flag, and on Windows the DLL entry point.
#include <cstdio>

#include "bmp/byte_order.h"
#include "bridge/lua_api.h"
#include "bridge/methods.h"
#include "bridge/script_functions.h"
#include "bridge/text.h"

namespace {

// Runs once when the module is loaded, before register_in_engine; it writes
// the flag only if the machine's byte order is not the one compiled in.
const bool kByteOrderFixed = (DetectHostIsBigEndian() != hostIsBigEndian
                                  ? (hostIsBigEndian = !hostIsBigEndian, true)
                                  : true);

// Installed as globals in this order.
const luaL_Reg kScriptFunctions[] = {{"FromBMP", FromBMP}, {"ToBMP", ToBMP}, {nullptr, nullptr}};

// The registry entry where register_in_engine leaves CompleteImageMetatable
// for a host that wants the image methods installed: the Windows DLL has no
// other export to hand it over by, and a host that links no copy of the
// bridge has nothing else to take it from.
constexpr const char kCompleteImageMetatableKey[] = "oku_BMP.CompleteImageMetatable";

int CompleteImageMetatableEntry(lua_State* L) {
    CompleteImageMetatable(L);
    return 0;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // The plug-in keeps no per-thread state.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#define OKU_EXPORT extern "C" __declspec(dllexport)
#else
#define OKU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

OKU_EXPORT int register_in_engine(lua_State* L) {
    PrepareHostCalls(L);
    for (const luaL_Reg* entry = kScriptFunctions; entry->name != nullptr; ++entry) {
        lua_pushcclosure(L, entry->func, 0);
        lua_setfield(L, LUA_GLOBALSINDEX, entry->name);
    }
    lua_pushcfunction(L, CompleteImageMetatableEntry);
    lua_setfield(L, LUA_REGISTRYINDEX, kCompleteImageMetatableKey);
    std::fputs("registered - BMP plug-in\n", stdout);
    std::fflush(stdout);
    return 0;
}

#ifndef _WIN32
// require "oku_BMP": the host's duties are taken on here, as a stock
// interpreter has none to do them. Nothing is printed, since scripts may be
// writing an image to standard output. Returns the module table.
OKU_EXPORT int luaopen_oku_BMP(lua_State* L) {
    PrepareHostCalls(L);
    CompleteImageMetatable(L);
    lua_createtable(L, 0, 2);
    for (const luaL_Reg* entry = kScriptFunctions; entry->name != nullptr; ++entry) {
        lua_pushcclosure(L, entry->func, 0);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_GLOBALSINDEX, entry->name);
        lua_setfield(L, -2, entry->name);
    }
    return 1;
}
#endif
