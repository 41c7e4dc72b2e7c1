// okuhost on Windows: LoadLibraryW by the wide form of the UTF-8 path.
#include "host_os.h"

#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

std::string WideToUtf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], length, nullptr, nullptr);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

}  // namespace

RegisterFunction LoadModule(const std::string& path) {
    const std::wstring wide = Utf8ToWide(path.c_str());
    HMODULE library = wide.empty() ? nullptr : LoadLibraryW(wide.c_str());
    if (library == nullptr) {
        std::fprintf(stderr, "okuhost: cannot load module '%s': error %lu\n", path.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return nullptr;
    }
    // GetProcAddress gives a generic function pointer; the export is a
    // lua_CFunction (cdecl, undecorated).
    RegisterFunction registerInEngine = reinterpret_cast<RegisterFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "register_in_engine")));
    if (registerInEngine == nullptr)
        std::fprintf(stderr, "okuhost: '%s' has no register_in_engine\n", path.c_str());
    return registerInEngine;
}

std::string DefaultModulePath() {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    if (length == 0 || length >= sizeof self / sizeof self[0]) return "oku_BMP.dll";
    std::string path = WideToUtf8(self);
    const size_t slash = path.find_last_of("\\/");
    return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "oku_BMP.dll";
}

std::string ArgumentUtf8(const wchar_t* argument) { return WideToUtf8(argument); }
