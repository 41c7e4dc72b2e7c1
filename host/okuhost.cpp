// okuhost: a Lua 5.1 host for the BMP plug-in, used by the tests and usable
// as a command-line runner:
//   okuhost [--module PATH] [--cancel-event] SCRIPT [ARGS...]
// It loads the module, calls its register_in_engine, keeps the registry
// metatable "LBitmapData", defines a default CallBack that prints texts and a
// global RequestCancel() that signals the plug-in's cancel event, and turns
// Ctrl-C into the same request.
//
// The cancel event is made on the first request only, since every progress
// poll waits for it while it exists; --cancel-event makes it at start, for
// tests of that waiting poll.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_os.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// RequestCancel(): signals the cancel event; true when it was signalled.
int RequestCancel(lua_State* L) {
    lua_pushboolean(L, SignalCancelEvent() ? 1 : 0);
    return 1;
}

// The default CallBack. On a terminal, progress texts ("FromBMP:%40") redraw
// one progress-bar line; everything else, and progress when standard output
// is not a terminal, is printed as a line of its own.
bool drawBars = false;
bool barOpen = false;
constexpr int kBarWidth = 30;

void EndBar() {
    if (!barOpen) return;
    std::fputc('\n', stdout);
    barOpen = false;
}

void DrawBar(const char* text, const char* mark) {
    long percent = std::strtol(mark + 2, nullptr, 10);
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    char bar[kBarWidth + 1];
    const long filled = percent * kBarWidth / 100;
    for (long i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    std::fprintf(stdout, "\r%.*s [%s] %3ld%%", static_cast<int>(mark - text), text, bar, percent);
    barOpen = true;
}

int DefaultCallBack(lua_State* L) {
    const char* text = lua_tostring(L, 1);
    if (text == nullptr) return 0;
    const char* mark = std::strstr(text, ":%");
    if (mark != nullptr && drawBars) {
        DrawBar(text, mark);
    } else {
        EndBar();
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return 0;
}

void Usage() {
    std::fputs("usage: okuhost [--module PATH] [--cancel-event] SCRIPT [ARGS...]\n", stderr);
}

int LoadAndRegister(lua_State* L, const std::string& path) {
    RegisterFunction registerInEngine = LoadModule(path);
    if (registerInEngine == nullptr) return 1;
    registerInEngine(L);
    // The image type's methods come from the module, which leaves its way of
    // installing them in the registry: the host holds no copy of that code,
    // so images are freed by the code (and the allocator) that made them.
    lua_getfield(L, LUA_REGISTRYINDEX, "oku_BMP.CompleteImageMetatable");
    if (!lua_isfunction(L, -1)) {
        std::fprintf(stderr, "okuhost: '%s' leaves no image methods\n", path.c_str());
        lua_pop(L, 1);
        return 1;
    }
    lua_call(L, 0, 0);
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
    bool createEvent = false;
    int scriptIndex = 1;
    while (scriptIndex < argc && argv[scriptIndex][0] == '-') {
        if (std::strcmp(argv[scriptIndex], "--module") == 0 && scriptIndex + 1 < argc) {
            modulePath = argv[scriptIndex + 1];
            scriptIndex += 2;
        } else if (std::strcmp(argv[scriptIndex], "--cancel-event") == 0) {
            createEvent = true;
            scriptIndex += 1;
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

    std::atexit(RemoveCancelEvent);
    WatchInterrupts();
    if (createEvent && !CreateCancelEvent())
        std::fprintf(stderr, "okuhost: cannot create the cancel event %s\n", CancelEventName());
    drawBars = StdoutIsTerminal();

    lua_State* L = luaL_newstate();
    if (L == nullptr) return 1;
    luaL_openlibs(L);

    luaL_newmetatable(L, "LBitmapData");  // filled once the module is loaded
    lua_pop(L, 1);

    lua_register(L, "CallBack", DefaultCallBack);
    lua_register(L, "RequestCancel", RequestCancel);
    SetArgTable(L, argc, argv, scriptIndex);

    int status = LoadAndRegister(L, modulePath);
    if (status == 0) {
        const int handler = lua_gettop(L) + 1;
        lua_pushcfunction(L, Traceback);
        if (luaL_loadfile(L, argv[scriptIndex]) != 0) {
            std::fprintf(stderr, "okuhost: %s\n", lua_tostring(L, -1));
            status = 1;
        } else {
            // The arguments go on the stack as the chunk's "..."; Lua 5.1
            // makes room for at most about 8,000 values there, as the stock
            // interpreter finds too.
            const int scriptArgs = argc - scriptIndex - 1;
            if (lua_checkstack(L, scriptArgs) == 0) {
                std::fprintf(stderr, "okuhost: too many arguments to script (%d)\n", scriptArgs);
                status = 1;
            } else {
                for (int i = scriptIndex + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
                if (lua_pcall(L, scriptArgs, 0, handler) != 0) {
                    std::fprintf(stderr, "okuhost: %s\n", lua_tostring(L, -1));
                    status = 1;
                }
            }
        }
    }
    EndBar();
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
