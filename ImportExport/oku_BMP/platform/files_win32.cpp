// Windows file access. Paths arrive as UTF-8 and are opened by their UTF-16
// form.
#include "platform/platform.h"

#include <windows.h>
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdint>

namespace {

// The fopen modes in use are plain ASCII, so widening is a copy.
void WidenMode(const char* mode, wchar_t (&wide)[8]) {
    size_t i = 0;
    for (; mode[i] != '\0' && i + 1 < sizeof wide / sizeof wide[0]; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(mode[i]));
    wide[i] = L'\0';
}

}  // namespace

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

// One ReadFile per piece, straight from the file cache into place: the
// stream's own read goes through the C runtime's buffer and costs a copy
// more (a 6000 x 4000 24-bit read under Wine: ~59 ms through the stream).
// The handle is moved once to `offset` and read on from there: a read that
// names its offset (an OVERLAPPED one) signals the handle as it completes,
// which under Wine is a round trip to its server, about 40 us a call against
// 1 us for a read where the handle stands. The C runtime shares the handle,
// so its position is put back, for what the stream reads next to start
// where it stood.
bool ReadPiecesAt(FILE* file, uint64_t offset, const ReadPiece* pieces, size_t count,
                  uint64_t* got) {
    *got = 0;
    const int descriptor = _fileno(file);
    if (descriptor < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    LARGE_INTEGER here;
    const LARGE_INTEGER none{};
    if (!SetFilePointerEx(handle, none, &here, FILE_CURRENT)) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) return false;
    uint8_t scratch[256];  // pieces to step over all land here
    bool more = true;
    for (size_t i = 0; i < count && more; ++i) {
        for (size_t into = 0; into < pieces[i].count;) {
            const bool skip = pieces[i].bytes == nullptr;
            const size_t left = pieces[i].count - into;
            // ReadFile takes 32-bit counts.
            size_t take = left < (size_t{1} << 30) ? left : (size_t{1} << 30);
            if (skip && take > sizeof scratch) take = sizeof scratch;
            DWORD read = 0;
            void* place = skip ? scratch : static_cast<uint8_t*>(pieces[i].bytes) + into;
            // The end of the file, or a failure: the caller finds the bytes short.
            if (!ReadFile(handle, place, static_cast<DWORD>(take), &read, nullptr) || read == 0) {
                more = false;
                break;
            }
            *got += read;
            into += read;
        }
    }
    SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
    return true;
}
