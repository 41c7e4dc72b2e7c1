// What okuhost needs from the operating system: loading the plug-in and
// finding it beside the host. One POSIX and one Windows file implement it.
#pragma once

#include <string>

struct lua_State;

typedef int (*RegisterFunction)(lua_State*);

// Loads the module at the UTF-8 `path` and finds its register_in_engine;
// null after printing the reason on standard error.
RegisterFunction LoadModule(const std::string& path);

// The module file beside the host's own executable.
std::string DefaultModulePath();

#ifdef _WIN32
// A command-line argument (UTF-16 on Windows) as UTF-8.
std::string ArgumentUtf8(const wchar_t* argument);
#endif
