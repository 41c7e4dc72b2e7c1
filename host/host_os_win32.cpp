// okuhost on Windows: LoadLibraryW by the wide form of the UTF-8 path, a
// named manual-reset event as the cancel event, a console control handler
// for Ctrl-C.
#include "host_os.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

namespace {

// Empty for a path that is not UTF-8: it names no file.
std::wstring Utf8ToWide(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring out(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], length) != length)
        return std::wstring();
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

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

namespace {

std::mutex cancelLock;
HANDLE cancelEvent = nullptr;
char cancelEventName[64];

const char* Name() {
    if (cancelEventName[0] == '\0')
        std::snprintf(cancelEventName, sizeof cancelEventName, "VELLOMAR_CANCELED_EVENT_%lu",
                      static_cast<unsigned long>(GetCurrentProcessId()));
    return cancelEventName;
}

// Manual reset: the plug-in's poll resets it. Called with cancelLock held.
bool OpenOrCreate() {
    if (cancelEvent == nullptr) cancelEvent = CreateEventA(nullptr, TRUE, FALSE, Name());
    return cancelEvent != nullptr;
}

// Windows runs the handler on a thread of its own, so it may make the
// request itself. A second Ctrl-C while the first is pending goes on to the
// default handler, which ends the process.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (CancelRequestPending()) {
        RemoveCancelEvent();
        return FALSE;
    }
    SignalCancelEvent();
    std::fputs("okuhost: cancel requested (Ctrl-C again to quit)\n", stderr);
    return TRUE;
}

}  // namespace

bool CreateCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return OpenOrCreate();
}

bool SignalCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return OpenOrCreate() && SetEvent(cancelEvent) != 0;
}

bool CancelRequestPending() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return cancelEvent != nullptr && WaitForSingleObject(cancelEvent, 0) == WAIT_OBJECT_0;
}

// The event goes with its last handle.
void RemoveCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    if (cancelEvent != nullptr) CloseHandle(cancelEvent);
    cancelEvent = nullptr;
}

const char* CancelEventName() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return Name();
}

void WatchInterrupts() {
    CancelEventName();
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
