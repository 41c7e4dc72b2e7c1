/*
 * Answers the same calls through the Win32 API. Start builds a quoted command line and creates the
 * child for both RunSelf, which gives it a pipe as standard output and reads that to the end, and
 * StartSelf, which leaves its output alone and keeps the process handles for StopSelf. Paths and
 * arguments arrive as UTF-8 and pass through Wide first. A nonzero savedMask marks the process as
 * pinned, and PeakKiB and ResetPeak do no work here.
 */
#include "bench_os.h"

#include <windows.h>
#include <psapi.h>
#include <malloc.h>

#include <cstdio>

#include "platform/platform.h"

namespace benchos {

double NowMs() {
    // The frequency is fixed while the system runs, so it is read once. With 10000000 ticks a
    // second, a count of 25000000 gives 2500 ms.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1e3 / static_cast<double>(frequency.QuadPart);
}

void Idle(double seconds) { Sleep(static_cast<DWORD>(seconds * 1e3)); }

namespace {

DWORD_PTR savedMask = 0;

std::wstring Wide(const std::string& text) {
    // The length -1 makes the count include the closing zero, which the resize below drops again;
    // a failed conversion gives an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

// This program's command line with `args` after it, each argument quoted
// (none holds a quote).
std::wstring CommandLine(const std::vector<std::string>& args, std::wstring* self) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    *self = std::wstring(path, n);
    std::wstring line = L"\"" + *self + L"\"";
    for (const std::string& arg : args) line += L" \"" + Wide(arg) + L"\"";
    return line;
}

bool Start(const std::vector<std::string>& args, HANDLE output, PROCESS_INFORMATION* process) {
    std::wstring self;
    std::wstring line = CommandLine(args, &self);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    // CreateProcessW may write into the command line, hence the writable buffer. Handles are
    // inherited only when output is given, since the child then needs the pipe.
    return CreateProcessW(self.c_str(), &line[0], nullptr, nullptr, output != nullptr, 0, nullptr,
                          nullptr, &startup, process) != 0;
}

}  // namespace

Cpus UsableCpus() {
    Cpus cpus;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    cpus.online = static_cast<long>(info.dwNumberOfProcessors);
    DWORD_PTR process = 0, system = 0;
    cpus.affinity = cpus.online;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        long n = 0;
        // Each step clears the lowest set bit: 1101 goes to 1100, 1000 and 0, which counts 3 CPUs.
        for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
        cpus.affinity = n;
    }
    cpus.usable = cpus.affinity;
    return cpus;
}

bool PinToOneCpu() {
    DWORD_PTR process = 0, system = 0;
    if (savedMask != 0 || !GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    // Keeps only the lowest set bit: 1100 becomes 0100. The mask then holds for the whole process,
    // not just the calling thread.
    const DWORD_PTR one = process & (~process + 1);
    if (!SetProcessAffinityMask(GetCurrentProcess(), one)) return false;
    // Saved only after the change succeeded, so that a failed call does not look pinned.
    savedMask = process;
    return true;
}

void Unpin() {
    if (savedMask != 0) SetProcessAffinityMask(GetCurrentProcess(), savedMask);
    savedMask = 0;
}

bool MakeDir(const std::string& path) {
    return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

void RemoveFolder(const std::string& path) { RemoveDirectoryW(Wide(path).c_str()); }

std::string MemoryFolder() {
    // Under Wine the Unix root is drive Z:, and its /dev/shm a memory folder.
    const DWORD attributes = GetFileAttributesW(L"Z:\\dev\\shm");
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "Z:\\dev\\shm";
    return "";
}

bool RunSelf(const std::vector<std::string>& args, std::string* out, double* startMs,
             double* reapedMs) {
    std::fflush(stdout);
    SECURITY_ATTRIBUTES inherit;
    inherit.nLength = sizeof inherit;
    inherit.lpSecurityDescriptor = nullptr;
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    // Both ends are created inheritable, but the child should hold only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process;
    *startMs = NowMs();
    const bool started = Start(args, writeEnd, &process);
    // The read loop would not see the end of the output while the parent still held a write end of
    // its own.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    out->clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) out->append(buffer, got);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    *reapedMs = NowMs();
    // Stays 1, a failure, if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code == 0;
}

struct Background {
    PROCESS_INFORMATION process;
};

Background* StartSelf(const std::vector<std::string>& args) {
    std::fflush(stdout);
    PROCESS_INFORMATION process;
    if (!Start(args, nullptr, &process)) return nullptr;
    return new Background{process};
}

void StopSelf(Background* child) {
    if (child == nullptr) return;
    TerminateProcess(child->process.hProcess, 0);
    // TerminateProcess can return before the child is gone, so the wait makes sure of its end.
    WaitForSingleObject(child->process.hProcess, INFINITE);
    CloseHandle(child->process.hProcess);
    CloseHandle(child->process.hThread);
    delete child;
}

void ChurnSemaphores() {
    char name[64];
    std::snprintf(name, sizeof name, "oku-bench-churn-%lu", GetCurrentProcessId());
    // A named semaphore disappears with its last handle, so closing it is enough and a terminated
    // loop leaves no name behind.
    for (;;) {
        HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, name);
        if (semaphore != nullptr) CloseHandle(semaphore);
    }
}

void TrimHeap() {
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
    GiveBackKeptBlocks();
}

// Without fork nothing isolates one call's pages: the fresh processes of
// the first-read regime report the peak instead.
long PeakKiB(const std::function<bool()>&) { return -1; }

// The peak covers the whole life of the process, because ResetPeak changes nothing here.
long ProcessPeakKiB() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

long ProcessResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.WorkingSetSize / 1024);
}

void ResetPeak() {}

std::string SystemName() {
    using Version = const char* (*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // ntdll exports wine_get_version only under Wine, so a null pointer means real Windows.
    const auto wine = ntdll == nullptr ? nullptr
                                       : reinterpret_cast<Version>(reinterpret_cast<void*>(
                                             GetProcAddress(ntdll, "wine_get_version")));
    if (wine != nullptr) return std::string("Windows (32-bit) under Wine ") + wine();
    return "Windows (32-bit)";
}

}  // namespace benchos
