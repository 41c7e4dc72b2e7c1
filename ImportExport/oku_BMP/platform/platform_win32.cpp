// Windows implementation of the platform layer. Paths arrive as UTF-8 and are
// opened by their UTF-16 form; the cancel event is a kernel event that the
// host creates under its process id.
#include "platform/platform.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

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

void* PixelAlloc(size_t size, bool fillsEveryByte) {
    if (SeamRefusesAllocation(size)) return nullptr;
    const UINT flags = fillsEveryByte ? GMEM_FIXED : GMEM_FIXED | GMEM_ZEROINIT;
    void* block = GlobalAlloc(flags, size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    GlobalFree(block);
}

// Windows keeps no freed block back.
void GiveBackKeptBlocks() {}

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

bool FilePosition(FILE* file, uint64_t* position) {
    const __int64 here = _ftelli64(file);
    if (here < 0) return false;
    *position = static_cast<uint64_t>(here);
    return true;
}

bool FileLength(FILE* file, uint64_t* length) {
    const __int64 here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
    if (_fseeki64(file, here, SEEK_SET) != 0 || end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

bool IsRegularFile(FILE* file, uint64_t* size) {
    const int descriptor = _fileno(file);
    struct _stat64 info;
    if (descriptor < 0 || _fstat64(descriptor, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG)
        return false;
    if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool RemoveFileUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    const std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return false;
    return _wremove(wide.c_str()) == 0 || errno == ENOENT;
}

// Where a write may touch the user's files. The destination is opened by
// the system as a plain open for writing would open it, and that file is
// the one written. What is not a file on disk (a device, a pipe, the
// console) gets the bytes directly. Otherwise the image is first written
// complete into a hidden file beside it that nobody else may open while it
// is written and that the system deletes when its handle closes, until the
// write is committed. A new file is that file given its name. An existing
// file of one name is replaced with ReplaceFileW, which keeps its ACL,
// attributes and streams; a file of several names, or one ReplaceFileW
// refuses, gets the new bytes copied in place, which keeps everything.
enum class OutputKind { Direct, Create, Replace };

struct OutputFile {
    FILE* stream;
    OutputKind kind;
    HANDLE target;             // Replace: the file the system opened
    bool oneName;              // Replace: the file has no other hard links
    std::wstring destination;  // the path as given
    std::wstring temporary;    // the stage's name
};

namespace {

constexpr int kMaxNameTries = 100;
std::atomic<unsigned> outputSerial{0};  // two states may write at once

// Marks the open file for deletion when its last handle closes, or clears
// the mark; false where the system does not do it.
bool DeleteOnClose(HANDLE handle, bool deleteIt) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = deleteIt ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

HANDLE StageHandle(const OutputFile* output) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output->stream)));
}

FILE* StreamOf(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) _close(fd);
    return stream;
}

// Creates the stage beside `destination`: "." + the name (cut to 64
// characters) + "." + process id + "." + serial + ".tmp", shared with no
// one, deleted on close until committed. Its stream, or null.
FILE* CreateBeside(const std::wstring& destination, std::wstring* temporary) {
    const size_t slash = destination.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring folder = destination.substr(0, nameStart);
    const std::wstring name = destination.substr(nameStart, 64);
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        wchar_t suffix[40];
        _snwprintf(suffix, sizeof suffix / sizeof suffix[0], L".%d.%u.tmp", _getpid(), ++outputSerial);
        suffix[sizeof suffix / sizeof suffix[0] - 1] = L'\0';
        *temporary = folder + L"." + name + suffix;
        HANDLE handle = CreateFileW(temporary->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return nullptr;
        }
        if (!DeleteOnClose(handle, true)) {
            // Without it a killed write leaves the file; a failed one still
            // removes it.
        }
        return StreamOf(handle);
    }
    return nullptr;
}

OutputFile* NewOutput(OutputKind kind, const std::wstring& destination) {
    return new (std::nothrow) OutputFile{nullptr, kind, INVALID_HANDLE_VALUE, false, destination,
                                         std::wstring()};
}

void Release(OutputFile* output) {
    if (output->stream != nullptr) std::fclose(output->stream);
    if (!output->temporary.empty()) DeleteFileW(output->temporary.c_str());
    if (output->target != INVALID_HANDLE_VALUE) CloseHandle(output->target);
    delete output;
}

OutputFile* OpenDirect(const char* path) {
    FILE* stream = OpenFileUtf8(path, "wb");
    if (stream == nullptr) return nullptr;
    OutputFile* output = NewOutput(OutputKind::Direct, std::wstring());
    if (output == nullptr) {
        std::fclose(stream);
        return nullptr;
    }
    output->stream = stream;
    return output;
}

// Copies the closed stage into the target in place: the new bytes over the
// old ones from the start, the rest cut, all of it to storage.
bool CopyInPlace(OutputFile* output) {
    HANDLE from = CreateFileW(output->temporary.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    bool ok = SetFilePointerEx(output->target, start, nullptr, FILE_BEGIN) != 0;
    constexpr DWORD kChunk = DWORD{1} << 20;
    char* buffer = static_cast<char*>(std::malloc(kChunk));
    ok = ok && buffer != nullptr;
    while (ok) {
        DWORD got = 0;
        ok = ReadFile(from, buffer, kChunk, &got, nullptr) != 0;
        if (!ok || got == 0) break;
        DWORD put = 0;
        ok = WriteFile(output->target, buffer, got, &put, nullptr) != 0 && put == got;
    }
    std::free(buffer);
    CloseHandle(from);
    return ok && SetEndOfFile(output->target) != 0 && FlushFileBuffers(output->target) != 0;
}

}  // namespace

OutputFile* OpenOutputUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return OpenDirect(path);
    const std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return nullptr;

    // Opening changes nothing; a folder, a read-only file or a missing
    // folder is refused here as a plain open would refuse it.
    HANDLE target = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OutputKind kind = OutputKind::Create;
    bool oneName = false;
    if (target == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        const bool disk = GetFileType(target) == FILE_TYPE_DISK &&
                          GetFileInformationByHandle(target, &info) != 0 &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if (!disk) {
            OutputFile* output = NewOutput(OutputKind::Direct, std::wstring());
            if (output == nullptr) {
                CloseHandle(target);
                return nullptr;
            }
            output->stream = StreamOf(target);
            if (output->stream == nullptr) {
                delete output;
                return nullptr;
            }
            return output;
        }
        kind = OutputKind::Replace;
        oneName = info.nNumberOfLinks == 1;
    }
    OutputFile* output = NewOutput(kind, wide);
    if (output == nullptr) {
        if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
        return nullptr;
    }
    output->target = target;
    output->oneName = oneName;
    output->stream = CreateBeside(wide, &output->temporary);
    if (output->stream == nullptr) {
        output->temporary.clear();
        Release(output);
        return nullptr;
    }
    return output;
}

FILE* OutputStream(const OutputFile* output) { return output->stream; }

void ReserveOutput(OutputFile* output, uint64_t bytes) {
    // Sets clusters aside for a new file; its end of file stays where the
    // writes put it. A stage that replaces a file is flushed to storage
    // before it takes over anyway.
    if (output->kind != OutputKind::Create || bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX))
        return;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFileInformationByHandle(StageHandle(output), FileAllocationInfo, &allocation,
                                    sizeof allocation)) {
        // Only a hint: the writes find out for themselves.
    }
}

bool CommitOutput(OutputFile* output) {
    if (output->kind == OutputKind::Direct) {
        const bool clean = std::ferror(output->stream) == 0;
        const bool ok = std::fclose(output->stream) == 0 && clean;
        delete output;
        return ok;
    }
    bool ok = std::ferror(output->stream) == 0 && std::fflush(output->stream) == 0;
    // The old file is given up only for one whose data is on storage, so
    // that a crash right after cannot leave it short.
    if (ok && output->kind == OutputKind::Replace) ok = FlushFileBuffers(StageHandle(output)) != 0;
    // From here the stage is kept when its handle closes.
    ok = ok && DeleteOnClose(StageHandle(output), false);
    ok = std::fclose(output->stream) == 0 && ok;
    output->stream = nullptr;
    if (ok && output->kind == OutputKind::Create) {
        ok = MoveFileExW(output->temporary.c_str(), output->destination.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (ok) output->temporary.clear();
    } else if (ok) {
        const bool replaced =
            output->oneName && ReplaceFileW(output->destination.c_str(), output->temporary.c_str(),
                                            nullptr, 0, nullptr, nullptr) != 0;
        if (replaced)
            output->temporary.clear();
        else
            ok = CopyInPlace(output);
    }
    Release(output);
    return ok;
}

void DiscardOutput(OutputFile* output) { Release(output); }

// Scattered reads of files that the C runtime buffers are not offered: the
// stream reads them.
bool ReadPiecesAt(FILE*, uint64_t, const ReadPiece*, size_t, uint64_t*) { return false; }

bool WritePieces(FILE* file, const WritePiece* pieces, size_t count) {
    // The C runtime has no gathered write to a file: through the stream.
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].count == 0 || std::fwrite(pieces[i].bytes, pieces[i].count, 1, file) != 1)
            return false;
    return true;
}

struct Worker {
    HANDLE thread;
    void (*run)(void*);
    void* context;
};

namespace {
DWORD WINAPI RunWorker(LPVOID worker) {
    Worker* self = static_cast<Worker*>(worker);
    self->run(self->context);
    return 0;
}
}  // namespace

Worker* StartWorker(void (*run)(void* context), void* context) {
    if (platformSeam.refuseWorkers) return nullptr;
    Worker* worker = new (std::nothrow) Worker{nullptr, run, context};
    if (worker == nullptr) return nullptr;
    worker->thread = CreateThread(nullptr, 0, &RunWorker, worker, 0, nullptr);
    if (worker->thread == nullptr) {
        delete worker;
        return nullptr;
    }
    return worker;
}

void JoinWorker(Worker* worker) {
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    delete worker;
}

// The semaphore handle is the signal.
Signal* NewSignal() {
    return reinterpret_cast<Signal*>(CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
}

void Raise(Signal* signal) { ReleaseSemaphore(reinterpret_cast<HANDLE>(signal), 1, nullptr); }

void Await(Signal* signal) {
    // The other thread is usually about to raise it: asking again a few
    // times, giving way in between, spares the far longer wake from sleep.
    constexpr int kAwaitTries = 100;
    HANDLE handle = reinterpret_cast<HANDLE>(signal);
    for (int i = 0; i < kAwaitTries; ++i) {
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return;
        SwitchToThread();
    }
    WaitForSingleObject(handle, INFINITE);
}

void FreeSignal(Signal* signal) {
    if (signal != nullptr) CloseHandle(reinterpret_cast<HANDLE>(signal));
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

bool PollCancelEvent(const char* prefix, unsigned milliseconds) {
    // Every poll looks the event up, as the host expects here.
    char name[260];
    std::snprintf(name, sizeof name, "%s%d", prefix, CurrentProcessId());
    ++platformSeam.cancelLookups;
    CancelEvent* event = OpenCancelEvent(name);
    return TakeCancelSignal(event, milliseconds);
}

CancelWatch CancelWatchInUse() { return CancelWatch::Lookup; }
