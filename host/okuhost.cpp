// okuhost: a Lua 5.1 host for the BMP plug-in, used by the tests and usable
// as a command-line runner:
//   okuhost [--module PATH] SCRIPT [ARGS...]
// It loads the module, calls its register_in_engine, keeps the registry
// metatable "LBitmapData" and defines a default CallBack that prints texts.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/lua_api.h"
#include "bridge/methods.h"

extern "C" {
#include <lualib.h>
}

namespace {

const char kDefaultCallBack[] =
    "function CallBack(text) io.stdout:write(text, '\\n') io.stdout:flush() end";

void Usage() {
    std::fputs("usage: okuhost [--module PATH] SCRIPT [ARGS...]\n", stderr);
}

std::string DefaultModulePath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "./oku_BMP.so";
    self[length] = '\0';
    std::string path(self);
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "oku_BMP.so";
}

typedef int (*RegisterFunction)(lua_State*);

int LoadModule(lua_State* L, const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "okuhost: cannot load module '%s': %s\n", path.c_str(), dlerror());
        return 1;
    }
    RegisterFunction registerInEngine =
        reinterpret_cast<RegisterFunction>(dlsym(library, "register_in_engine"));
    if (registerInEngine == nullptr) {
        std::fprintf(stderr, "okuhost: '%s' has no register_in_engine\n", path.c_str());
        return 1;
    }
    registerInEngine(L);
    return 0;
}

// The script's arguments as the stock interpreter gives them: arg[0] is the
// script, arg[1..] its arguments, negative indices the host and its options.
void SetArgTable(lua_State* L, int argc, char** argv, int scriptIndex) {
    lua_createtable(L, argc - scriptIndex - 1, scriptIndex + 1);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - scriptIndex);
    }
    lua_setglobal(L, "arg");
}

int Traceback(lua_State* L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    lua_getfield(L, -1, "traceback");
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string modulePath;
    int scriptIndex = 1;
    while (scriptIndex < argc && argv[scriptIndex][0] == '-') {
        if (std::strcmp(argv[scriptIndex], "--module") == 0 && scriptIndex + 1 < argc) {
            modulePath = argv[scriptIndex + 1];
            scriptIndex += 2;
        } else {
            Usage();
            return 2;
        }
    }
    if (scriptIndex >= argc) {
        Usage();
        return 2;
    }
    if (modulePath.empty()) modulePath = DefaultModulePath();

    lua_State* L = luaL_newstate();
    if (L == nullptr) return 1;
    luaL_openlibs(L);

    luaL_newmetatable(L, "LBitmapData");
    FillImageMetatable(L, -1);
    lua_pop(L, 1);

    luaL_dostring(L, kDefaultCallBack);
    SetArgTable(L, argc, argv, scriptIndex);

    int status = LoadModule(L, modulePath);
    if (status == 0) {
        const int handler = lua_gettop(L) + 1;
        lua_pushcfunction(L, Traceback);
        if (luaL_loadfile(L, argv[scriptIndex]) != 0) {
            std::fprintf(stderr, "okuhost: %s\n", lua_tostring(L, -1));
            status = 1;
        } else {
            const int scriptArgs = argc - scriptIndex - 1;
            for (int i = scriptIndex + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
            if (lua_pcall(L, scriptArgs, 0, handler) != 0) {
                std::fprintf(stderr, "okuhost: %s\n", lua_tostring(L, -1));
                status = 1;
            }
        }
    }
    std::fflush(stdout);
    lua_close(L);
    return status;
}
