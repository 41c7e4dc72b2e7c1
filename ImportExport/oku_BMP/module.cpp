// The module's entry: the one exported function, the start-up initialiser
// of the byte-order flag, and on Windows the DLL entry point.
#include <cstdio>

#include "bmp/byte_order.h"
#include "bridge/lua_api.h"
#include "bridge/script_functions.h"
#include "bridge/text.h"

namespace {

// Runs once when the module is loaded, before register_in_engine.
const bool kByteOrderFixed = (hostIsBigEndian = DetectHostIsBigEndian(), true);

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
    lua_pushcclosure(L, FromBMP, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "FromBMP");
    lua_pushcclosure(L, ToBMP, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "ToBMP");
    std::fputs("registered - BMP plug-in\n", stdout);
    std::fflush(stdout);
    return 0;
}
