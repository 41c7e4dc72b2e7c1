// Windows saving: the OutputFile, its stage and the commit, and the
// gathered write.
#include "platform/platform.h"

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

// Where a write may touch the user's files. The destination is opened by
// the system as a plain open for writing would open it, with every check
// it makes. What is not a file on disk (a device, a pipe, the console) gets
// the bytes directly. Otherwise the image is first written complete into a
// stage beside it, ".name.<pid>.<n>.tmp", that its writer holds open for no
// one else until the save ends, so that no other writer can remove it, and
// that the system deletes when that handle closes until the commit. At the
// commit the stage is flushed to storage, kept from then on, and the file
// the name leads to at that moment decides: none gets the stage renamed to
// the name; a file of one name and no other streams whose owner, group and
// DACL the stage already has and whose attributes the stage can take is
// replaced by renaming the stage over it in one step; any other, and one
// the system will not let be renamed over for long (a program holds it
// open), gets the new bytes copied in place, which keeps everything, and is
// then checked to be still the file under the name. ReplaceFileW is not
// used: under Wine it keeps neither the mode nor the attributes and leaves
// the name empty for a moment, and on Windows it may leave it empty too.
enum class OutputKind { Direct, Create, Replace };

struct OutputFile {
    FILE* stream;
    OutputKind kind;           // Create or Replace: what the name led to at the open
    bool keepStage;            // an in-place copy failed part way: the stage is the image
    std::wstring destination;  // the full path
    std::wstring temporary;    // the stage's full path; empty once it bears the destination's
};

namespace {

constexpr int kMaxNameTries = 100;
constexpr size_t kCutName = 64;  // characters of the destination's name in a stage's name
// Another writer's file took the name during our commit this many times:
// the save gives up rather than chase it.
constexpr int kMaxRounds = 8;
// A rename over a file some process holds open is refused; it is asked
// again this many times, a few milliseconds apart, before the file is
// copied into instead.
constexpr int kMaxBusyTries = 40;
constexpr DWORD kBusyWaitMs = 5;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001L);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
// The attributes a rename carries to the stage; a file with any other
// (compressed, encrypted, sparse, a reparse point, offline) is copied into.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_TEMPORARY;
std::atomic<unsigned> outputSerial{0};  // two states may write at once

using SetInformationFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                            FILE_INFORMATION_CLASS);
using DosPathToNtPath = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, PVOID);

template <typename Function>
Function NtdllFunction(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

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

// The path as the system completes it when it opens it, so that the stage
// and the commit use the folder of the file opened, whatever the current
// folder is by then; empty when it cannot be had.
std::wstring FullPath(const std::wstring& path) {
    const DWORD room = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (room == 0) return std::wstring();
    std::wstring full(room, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), room, &full[0], nullptr);
    if (length == 0 || length >= room) return std::wstring();
    full.resize(length);
    return full;
}

// Splits a full path into its folder (with the separator) and its name cut
// to kCutName characters.
void FolderAndName(const std::wstring& path, std::wstring* folder, std::wstring* name) {
    const size_t slash = path.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    *folder = path.substr(0, nameStart);
    *name = path.substr(nameStart, kCutName);
}

// Creates the stage beside `destination`: "." + the name + "." + process
// id + "." + serial + ".tmp", shared with no one, deleted on close until
// committed. Its stream, or null.
FILE* CreateBeside(const std::wstring& destination, std::wstring* temporary) {
    std::wstring folder, name;
    FolderAndName(destination, &folder, &name);
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        wchar_t suffix[40];
        _snwprintf(suffix, sizeof suffix / sizeof suffix[0], L".%d.%u.tmp", _getpid(),
                   ++outputSerial);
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
            // Without it a killed write leaves the file, which the next
            // save beside it removes; a failed one still removes it.
        }
        return StreamOf(handle);
    }
    return nullptr;
}

// True when `entry` is "." + cut name + "." + digits + "." + digits + ".tmp".
bool IsStageName(const wchar_t* entry, const std::wstring& name) {
    const size_t nameLength = name.size();
    if (entry[0] != L'.' || std::wcsncmp(entry + 1, name.c_str(), nameLength) != 0) return false;
    const wchar_t* at = entry + 1 + nameLength;
    for (int part = 0; part < 2; ++part) {
        if (*at++ != L'.' || *at < L'0' || *at > L'9') return false;
        while (*at >= L'0' && *at <= L'9') ++at;
    }
    return std::wcscmp(at, L".tmp") == 0;
}

// Removes the stages beside `destination` that no writer holds: a writer
// killed once its commit began leaves its stage, complete. The system
// refuses to delete a stage its writer still holds, as it is shared with
// no one.
void RemoveLeftovers(const std::wstring& destination) {
    std::wstring folder, name;
    FolderAndName(destination, &folder, &name);
    const std::wstring pattern = folder + L"." + name + L".*.tmp";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                0 &&
            IsStageName(found.cFileName, name))
            DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

OutputFile* NewOutput(OutputKind kind, const std::wstring& destination) {
    return new (std::nothrow) OutputFile{nullptr, kind, false, destination, std::wstring()};
}

// Closes the stream; the stage goes with it unless it bears the
// destination's name by now or holds the only complete image.
void Release(OutputFile* output) {
    const bool removeStage = !output->temporary.empty() && !output->keepStage;
    if (output->stream != nullptr) {
        if (removeStage) DeleteOnClose(StageHandle(output), true);
        std::fclose(output->stream);
    }
    if (removeStage) DeleteFileW(output->temporary.c_str());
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

// Gives the open stage the name `path` (a full path), over the file there
// when `replace`; the system's status. Through the stage's own handle, so
// that it is never open to anyone else, in one step of the system's.
NTSTATUS RenameStage(HANDLE stage, const std::wstring& path, bool replace) {
    static const SetInformationFile setInformation =
        NtdllFunction<SetInformationFile>("NtSetInformationFile");
    static const DosPathToNtPath toNtPath =
        NtdllFunction<DosPathToNtPath>("RtlDosPathNameToNtPathName_U");
    if (setInformation == nullptr || toNtPath == nullptr) return kUnsuccessful;
    UNICODE_STRING ntPath;
    if (!toNtPath(path.c_str(), &ntPath, nullptr, nullptr)) return kUnsuccessful;
    const size_t size = offsetof(FILE_RENAME_INFO, FileName) + ntPath.Length;
    FILE_RENAME_INFO* info =
        static_cast<FILE_RENAME_INFO*>(std::calloc(1, size + sizeof(wchar_t)));
    NTSTATUS status = kUnsuccessful;
    if (info != nullptr) {
        info->ReplaceIfExists = replace ? TRUE : FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = ntPath.Length;
        std::memcpy(info->FileName, ntPath.Buffer, ntPath.Length);
        IO_STATUS_BLOCK io;
        status = setInformation(stage, &io, info, static_cast<ULONG>(size), FileRenameInformation);
        std::free(info);
    }
    HeapFree(GetProcessHeap(), 0, ntPath.Buffer);
    return status;
}

bool SameSid(PSID a, PSID b) {
    if (a == nullptr || b == nullptr) return a == b;
    return EqualSid(a, b) != 0;
}

bool SameAcl(PACL a, PACL b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->AceCount != b->AceCount) return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* aceA = nullptr;
        void* aceB = nullptr;
        if (!GetAce(a, i, &aceA) || !GetAce(b, i, &aceB)) return false;
        const WORD size = static_cast<ACE_HEADER*>(aceA)->AceSize;
        if (size != static_cast<ACE_HEADER*>(aceB)->AceSize || std::memcmp(aceA, aceB, size) != 0)
            return false;
    }
    return true;
}

// True when both files have the same owner, group and DACL as the system
// shows them. Under Wine that is the Unix mode as far as it shows: a file
// whose mode the stage does not have is copied into, as setting the DACL
// there would give the file a mode of Wine's choosing.
bool SameSecurity(HANDLE a, HANDLE b) {
    constexpr SECURITY_INFORMATION kWhat =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSID ownerA = nullptr, groupA = nullptr, ownerB = nullptr, groupB = nullptr;
    PACL daclA = nullptr, daclB = nullptr;
    PSECURITY_DESCRIPTOR sdA = nullptr, sdB = nullptr;
    bool same =
        GetSecurityInfo(a, SE_FILE_OBJECT, kWhat, &ownerA, &groupA, &daclA, nullptr, &sdA) ==
            ERROR_SUCCESS &&
        GetSecurityInfo(b, SE_FILE_OBJECT, kWhat, &ownerB, &groupB, &daclB, nullptr, &sdB) ==
            ERROR_SUCCESS;
    if (same) {
        SECURITY_DESCRIPTOR_CONTROL controlA = 0, controlB = 0;
        DWORD revision = 0;
        same = GetSecurityDescriptorControl(sdA, &controlA, &revision) &&
               GetSecurityDescriptorControl(sdB, &controlB, &revision) &&
               ((controlA ^ controlB) & SE_DACL_PROTECTED) == 0 && SameSid(ownerA, ownerB) &&
               SameSid(groupA, groupB) && SameAcl(daclA, daclB);
    }
    if (sdA != nullptr) LocalFree(sdA);
    if (sdB != nullptr) LocalFree(sdB);
    return same;
}

// True when the file has a data stream besides its own; a system that
// lists no streams (FAT, Wine) keeps none.
bool HasOtherStreams(HANDLE file) {
    alignas(8) unsigned char buffer[1024];
    if (!GetFileInformationByHandleEx(file, FileStreamInfo, buffer, sizeof buffer))
        return GetLastError() == ERROR_MORE_DATA;
    return reinterpret_cast<const FILE_STREAM_INFO*>(buffer)->NextEntryOffset != 0;
}

// Gives the stage the attributes and creation time of `target`; false
// when a rename could not keep what the file has.
bool CarryToStage(HANDLE target, const BY_HANDLE_FILE_INFORMATION& info, HANDLE stage) {
    if (info.nNumberOfLinks != 1 ||
        (info.dwFileAttributes & ~(kCarriedAttributes | FILE_ATTRIBUTE_NORMAL)) != 0 ||
        HasOtherStreams(target) || !SameSecurity(target, stage))
        return false;
    FILE_BASIC_INFO basic = {};
    basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
    const DWORD attributes = info.dwFileAttributes & kCarriedAttributes;
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(stage, FileBasicInfo, &basic, sizeof basic) != 0;
}

// After the rename: the file under the name has the attributes it had (a
// name of its own may show others than the stage's did), or gets them back.
void PutBackAttributes(HANDLE file, DWORD wanted) {
    constexpr DWORD kChecked = kCarriedAttributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        ((basic.FileAttributes ^ wanted) & kChecked) == 0)
        return;
    basic.FileAttributes = (basic.FileAttributes & ~kChecked) | (wanted & kChecked);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
}

// Copies the stage into the target in place: the new bytes over the old
// ones from the start, the rest cut, all of it to storage.
bool CopyInPlace(HANDLE stage, HANDLE target) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    bool ok = SetFilePointerEx(stage, start, nullptr, FILE_BEGIN) != 0 &&
              SetFilePointerEx(target, start, nullptr, FILE_BEGIN) != 0;
    constexpr DWORD kChunk = DWORD{1} << 20;
    char* buffer = static_cast<char*>(std::malloc(kChunk));
    ok = ok && buffer != nullptr;
    while (ok) {
        DWORD got = 0;
        ok = ReadFile(stage, buffer, kChunk, &got, nullptr) != 0;
        if (!ok || got == 0) break;
        DWORD put = 0;
        ok = WriteFile(target, buffer, got, &put, nullptr) != 0 && put == got;
    }
    std::free(buffer);
    return ok && SetEndOfFile(target) != 0 && FlushFileBuffers(target) != 0;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// True when `path` still leads to the file described by `info`.
bool StillUnderName(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE now =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION nowInfo;
    const bool same = GetFileInformationByHandle(now, &nowInfo) != 0 && SameFile(nowInfo, info);
    CloseHandle(now);
    return same;
}

bool Busy(NTSTATUS status) { return status == kAccessDenied || status == kSharingViolation; }

// Opens an existing file for writing as a plain open would, shared with
// all. A file another writer has just renamed into place is still held by
// it, shared with no one, for a moment: that is waited out.
HANDLE OpenForWriting(const std::wstring& path) {
    for (int attempt = 0;; ++attempt) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
            attempt + 1 >= kMaxBusyTries)
            return file;
        Sleep(kBusyWaitMs);
    }
}

// Puts the kept, complete stage under the destination's name, deciding
// afresh each time the name is found to lead elsewhere than before.
bool PlaceStage(OutputFile* output) {
    HANDLE stage = StageHandle(output);
    const std::wstring& destination = output->destination;
    bool flushed = false;
    int busy = 0;
    for (int round = 0; round < kMaxRounds + kMaxBusyTries; ++round) {
        HANDLE target = OpenForWriting(destination);
        if (target == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
            const NTSTATUS status = RenameStage(stage, destination, false);
            if (status == 0) {
                output->temporary.clear();
                return true;
            }
            if (status != kNameCollision) return false;
            continue;  // a file took the name meanwhile: decide for it
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(target) != FILE_TYPE_DISK || !GetFileInformationByHandle(target, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            CloseHandle(target);
            return false;
        }
        // The old file is given up, or copied over, only for an image on
        // storage, so that a crash right after leaves no short file.
        if (!flushed && FlushFileBuffers(stage) == 0) {
            CloseHandle(target);
            return false;
        }
        flushed = true;
        if (busy < kMaxBusyTries && CarryToStage(target, info, stage)) {
            // The system renames over no file open anywhere, ours included.
            CloseHandle(target);
            const NTSTATUS status = RenameStage(stage, destination, true);
            if (status == 0) {
                output->temporary.clear();
                PutBackAttributes(stage, info.dwFileAttributes);
                return true;
            }
            if (Busy(status)) {
                ++busy;
                Sleep(kBusyWaitMs);
            } else {
                busy = kMaxBusyTries;  // refused for good: copy in place
            }
            continue;
        }
        // Should this copy be cut short, the complete image stays beside
        // the file in the stage.
        output->keepStage = true;
        const bool copied = CopyInPlace(stage, target);
        const bool placed = copied && StillUnderName(destination, info);
        CloseHandle(target);
        if (!copied) return false;
        output->keepStage = false;
        if (placed) return true;
        // Another writer's file took the name during the copy: ours is in
        // a file no name leads to, and is put under the name again.
    }
    return false;
}

}  // namespace

OutputFile* OpenOutputUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return OpenDirect(path);
    const std::wstring wide = Utf8ToWide(path);
    if (wide.empty()) return nullptr;

    // Opening changes nothing; a folder, a read-only file or a missing
    // folder is refused here as a plain open would refuse it.
    HANDLE target = OpenForWriting(wide);
    OutputKind kind = OutputKind::Create;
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
        // Not held while the image is written: the system renames over no
        // open file, so a held one would keep every other writer from it.
        CloseHandle(target);
        kind = OutputKind::Replace;
    }
    const std::wstring full = FullPath(wide);
    if (full.empty()) return nullptr;
    OutputFile* output = NewOutput(kind, full);
    if (output == nullptr) return nullptr;
    output->stream = CreateBeside(full, &output->temporary);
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
    if (output->kind != OutputKind::Create || bytes == 0 ||
        bytes > static_cast<uint64_t>(INT64_MAX))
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
    // From here the stage is kept if the process dies: whatever the name
    // then leads to, the complete image is beside it.
    const bool ok = std::ferror(output->stream) == 0 && std::fflush(output->stream) == 0 &&
                    DeleteOnClose(StageHandle(output), false) && PlaceStage(output);
    const std::wstring destination = output->destination;
    Release(output);
    if (ok) RemoveLeftovers(destination);
    return ok;
}

void DiscardOutput(OutputFile* output) { Release(output); }

bool WritePieces(FILE* file, const WritePiece* pieces, size_t count) {
    // The C runtime has no gathered write to a file: through the stream.
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].count == 0 || std::fwrite(pieces[i].bytes, pieces[i].count, 1, file) != 1)
            return false;
    return true;
}
