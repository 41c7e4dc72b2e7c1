// okuhost: a Lua 5.1 host for the BMP plug-in, used by the tests and usable
// as a command-line runner:
//   okuhost [--module PATH] SCRIPT [ARGS...]
// It loads the module, calls its register_in_engine, keeps the registry
// metatable "LBitmapData" and defines a default CallBack that prints texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/lua_api.h"
#include "bridge/methods.h"
#include "host_os.h"

extern "C" {
#include <lualib.h>
}

namespace {

const char kDefaultCallBack[] =
    "function CallBack(text) io.stdout:write(text, '\\n') io.stdout:flush() end";

void Usage() {
    std::fputs("usage: okuhost [--module PATH] SCRIPT [ARGS...]\n", stderr);
}

int LoadAndRegister(lua_State* L, const std::string& path) {
    RegisterFunction registerInEngine = LoadModule(path);
    if (registerInEngine == nullptr) return 1;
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

int Run(int argc, char** argv) {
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

    int status = LoadAndRegister(L, modulePath);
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

}  // namespace

#ifdef _WIN32
// Windows hands main its arguments in the ANSI code page; scripts and the
// plug-in take paths as UTF-8.
int wmain(int argc, wchar_t** wideArgv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(ArgumentUtf8(wideArgv[i]));
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
