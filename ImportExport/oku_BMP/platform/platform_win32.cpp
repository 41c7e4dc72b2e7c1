// Windows implementation of the platform layer. Paths arrive as UTF-8 and are
// opened by their UTF-16 form; the cancel event is a kernel event that the
// host creates under its process id.
#include "platform/platform.h"

#include <windows.h>

#include <errno.h>
#include <process.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>

PlatformSeam platformSeam = {};

namespace {

bool SeamRefusesAllocation(size_t size) {
    ++platformSeam.allocCalls;
    if (platformSeam.allocLimit != 0 && size > platformSeam.allocLimit) return true;
    return platformSeam.failAllocAt != 0 && platformSeam.allocCalls == platformSeam.failAllocAt;
}

// The fopen modes in use are plain ASCII, so widening is a copy.
void WidenMode(const char* mode, wchar_t (&wide)[8]) {
    size_t i = 0;
    for (; mode[i] != '\0' && i + 1 < sizeof wide / sizeof wide[0]; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(mode[i]));
    wide[i] = L'\0';
}

// A CancelEvent* is the event's handle itself: a poll then needs no memory of
// its own, and no valid handle is null.
HANDLE HandleOf(CancelEvent* event) { return reinterpret_cast<HANDLE>(event); }

}  // namespace

void* ZeroAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    GlobalFree(block);
}

void* WorkAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}

std::wstring Utf8ToWide(const char* text) {
    // Invalid UTF-8 counts as text that does not convert: replacing the bad
    // bytes would open, or create, a file of another name.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &wide[0], length) != length)
        return std::wstring();
    wide.resize(static_cast<size_t>(length - 1));  // the terminator stays implicit
    return wide;
}

FILE* OpenFileUtf8(const char* path, const char* mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return platformSeam.openFile(path, mode);
    const std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return nullptr;
    wchar_t wideMode[8];
    WidenMode(mode, wideMode);
    FILE* file = nullptr;
    if (_wfopen_s(&file, wide.c_str(), wideMode) != 0) return nullptr;
    return file;
}

bool SeekFileTo(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool FileLength(FILE* file, uint64_t* length) {
    const __int64 here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
    if (_fseeki64(file, here, SEEK_SET) != 0 || end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

bool IsRegularFile(FILE* file) {
    const int descriptor = _fileno(file);
    struct _stat64 info;
    return descriptor >= 0 && _fstat64(descriptor, &info) == 0 &&
           (info.st_mode & _S_IFMT) == _S_IFREG;
}

bool RemoveFileUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    const std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return false;
    return _wremove(wide.c_str()) == 0 || errno == ENOENT;
}

int CurrentProcessId() { return _getpid(); }

CancelEvent* OpenCancelEvent(const char* name) {
    HANDLE handle = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    return reinterpret_cast<CancelEvent*>(handle);
}

WaitResult WaitCancelEvent(CancelEvent* event, unsigned milliseconds) {
    switch (WaitForSingleObject(HandleOf(event), milliseconds)) {
        case WAIT_OBJECT_0:
            return WaitResult::Signalled;
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

void ResetCancelEvent(CancelEvent* event) { ResetEvent(HandleOf(event)); }

void CloseCancelEvent(CancelEvent* event) {
    if (event == nullptr) return;
    CloseHandle(HandleOf(event));
}
