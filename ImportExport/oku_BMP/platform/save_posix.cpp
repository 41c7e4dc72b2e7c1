// POSIX saving: the OutputFile, its stage and the commit, and the
// gathered write.
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// Where a write may touch the user's files. The destination is opened by
// the kernel, with every check it makes, and the file it opened is the one
// written. Something that is not a regular file (a pipe, a terminal, a
// device) gets the bytes directly. Otherwise the image is first written
// complete into a stage: a file without a name in the destination's folder
// (or, where the system has none, a hidden file of mode 0600 there; where
// the folder takes no file of ours, a file in memory). A new file is the
// stage given its name. An existing file is replaced by a rename of the
// stage only when the stage can carry everything the file had: its one
// name, owner, group, mode, ACL and extended attributes; else, and when the
// rename is refused (a mount point, a sticky folder), the stage is copied
// into the file in place, which keeps its owner, links, ACL, attributes and
// mounts. Before a byte of it is copied, the complete image is on storage
// under a name (the stage's own beside the destination, else a copy in a
// folder for temporary files), and that name goes only once the copy is on
// storage too: a writer killed part way leaves the whole image beside the
// part-written file. When the name comes to lead to another file than the
// one opened (another writer renamed its image over it), the kernel opens
// the path again and the decision is made again, so that a save that
// succeeds left its image under the name.
//
// A named stage or copy is held under an open-file-description lock for as
// long as its writer lives; a later save that finds one it can lock knows
// its writer gone, whatever process or namespace it was, and removes it.
// Late: the kernel opens the destination only at the end (a dangling link,
// or what the name came to lead to is no regular file).
enum class OutputKind { Direct, Create, Late, Replace };

struct OutputFile {
    FILE* stream;
    OutputKind kind;
    int stage;         // the stream's descriptor; for Direct the destination itself
    int folder;        // the destination's folder (O_PATH), or -1
    int target;        // Replace: the file the kernel opened, or -1
    int copy;          // a named copy of a stage that has no name of its own, or -1
    int copyFolder;    // the folder of `temporary` when it is not `folder`, or -1
    int decisions;     // times the kernel opened the destination again
    bool inFolder;     // the stage lives in `folder`, so that it can take `name` there
    bool named;        // `temporary` names the stage (or `copy`)
    bool sameName;     // `name` in `folder` is the target itself, not a link to it
    bool newMode;      // the stage was made with the mode a plain create gives
    bool synced;       // the stage is on storage
    struct stat existing;         // the target's state when it was opened
    char path[PATH_MAX];          // as given, for opening through the kernel again
    char name[NAME_MAX + 1];      // the last part of the path
    char temporary[NAME_MAX + 1];
};

namespace {

constexpr int kMaxNameTries = 100;
// Times the destination is opened again when the name has come to lead
// elsewhere; only writers that keep replacing it use more than one.
constexpr int kMaxDecisions = 16;
constexpr size_t kCutName = 64;  // bytes of the destination's name in a temporary name
constexpr size_t kPrefixRoom = kCutName + 48;
std::atomic<unsigned> outputSerial{0};  // two states may write at once
// Where the copy of an image goes when the destination's folder takes no
// file of ours: first the one kept across restarts.
const char* const kCopyFolders[] = {"/var/tmp", "/tmp"};

OutputFile* NewOutput() {
    OutputFile* output = static_cast<OutputFile*>(std::malloc(sizeof(OutputFile)));
    if (output == nullptr) return nullptr;
    std::memset(output, 0, sizeof(OutputFile));
    output->stage = output->folder = output->target = output->copy = output->copyFolder = -1;
    return output;
}

void CloseIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

int TemporaryFolder(const OutputFile* output) {
    return output->copyFolder >= 0 ? output->copyFolder : output->folder;
}

// Closes everything the output holds and frees it; a named stage is removed
// unless `keepStage` (it then holds the only complete copy of the image).
void Release(OutputFile* output, bool keepStage) {
    if (output->stream != nullptr) std::fclose(output->stream);
    if (output->named && !keepStage) unlinkat(TemporaryFolder(output), output->temporary, 0);
    CloseIfOpen(output->copy);
    CloseIfOpen(output->target);
    CloseIfOpen(output->copyFolder);
    CloseIfOpen(output->folder);
    std::free(output);
}

// Splits `path` into the folder to open and the last part; false when the
// last part names no file ("", ".", "..") or does not fit.
bool SplitPath(const char* path, char* folder, char* name) {
    const char* slash = std::strrchr(path, '/');
    const char* last = slash == nullptr ? path : slash + 1;
    const size_t length = std::strlen(last);
    if (length == 0 || length > NAME_MAX || std::strcmp(last, ".") == 0 ||
        std::strcmp(last, "..") == 0)
        return false;
    std::memcpy(name, last, length + 1);
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else {
        const size_t cut = slash == path ? 1 : static_cast<size_t>(slash - path);
        std::memcpy(folder, path, cut);
        folder[cut] = '\0';
    }
    return true;
}

// The prefix of every temporary name made for a destination: beside it,
// "." + its name (cut to 64 bytes) + "."; in a folder for temporary files,
// where names of many folders meet, also its device and inode
// (".name.<device>-<inode>.").
void TemporaryPrefix(const OutputFile* output, bool beside, char* prefix, size_t room) {
    if (beside) {
        std::snprintf(prefix, room, ".%.*s.", static_cast<int>(kCutName), output->name);
    } else {
        std::snprintf(prefix, room, ".%.*s.%llu-%llu.", static_cast<int>(kCutName), output->name,
                      static_cast<unsigned long long>(output->existing.st_dev),
                      static_cast<unsigned long long>(output->existing.st_ino));
    }
}

// True when `entry` is prefix + "<pid>.<serial>.tmp"; *pid is then its pid.
bool ParseTemporary(const char* entry, const char* prefix, long* pid) {
    const size_t prefixLength = std::strlen(prefix);
    if (std::strncmp(entry, prefix, prefixLength) != 0) return false;
    const char* at = entry + prefixLength;
    char* end = nullptr;
    errno = 0;
    *pid = std::strtol(at, &end, 10);
    if (errno != 0 || end == at || *end != '.' || *pid <= 0) return false;
    at = end + 1;
    std::strtoul(at, &end, 10);
    return end != at && std::strcmp(end, ".tmp") == 0;
}

// Takes an open-file-description lock on all of `fd`: one the system lets
// go only when the last descriptor of that opening closes, and that every
// process sees, in whatever namespace. False with errno: EAGAIN when another
// holds a conflicting one, something else where the file system has none.
bool LockFile(int fd, short type, bool wait) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes this user's temporary files in `folder` under `prefix` whose
// writer is gone: one killed while its stage (or copy) had a name leaves one
// behind. A writer holds a lock on its file while it lives; where the file
// system keeps no locks, a process id that this namespace cannot find
// stands for a gone writer.
void RemoveLeftovers(int folder, const char* prefix) {
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        long pid = 0;
        if (!ParseTemporary(entry->d_name, prefix, &pid)) continue;
        const int fd = openat(listing, entry->d_name,
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info, named;
        bool gone = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
        if (gone && !LockFile(fd, F_RDLCK, false))
            gone = errno != EAGAIN && errno != EACCES && pid != static_cast<long>(getpid()) &&
                   pid <= INT_MAX && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        // Held locked while it goes, so that a writer that made this name a
        // moment ago finds it gone once it has its lock, and makes another.
        if (gone && fstatat(listing, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(info, named))
            unlinkat(listing, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

// Makes `temporary` a new name under `prefix` in the folder; `make` is
// called with each candidate and gives 0, or an errno value (EEXIST tries
// the next one).
template <typename Make>
bool NewTemporaryName(OutputFile* output, const char* prefix, Make make) {
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const int written =
            std::snprintf(output->temporary, sizeof output->temporary, "%s%d.%u.tmp", prefix,
                          static_cast<int>(getpid()), ++outputSerial);
        if (written < 0 || static_cast<size_t>(written) >= sizeof output->temporary) return false;
        const int error = make(output->temporary);
        if (error == 0) return true;
        if (error != EEXIST) return false;
    }
    return false;
}

// Creates `name` in `folder` as a new file of mode 0600 that this writer
// holds locked; 0 or errno. A remover that took the name in the moment
// before the lock leaves it gone: EEXIST then asks for another.
int CreateLocked(int folder, const char* name, int* fd) {
    const int made = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return errno;
    LockFile(made, F_WRLCK, true);  // without locks, the process id tells
    struct stat mine, named;
    if (fstat(made, &mine) != 0 || fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(mine, named)) {
        close(made);
        return EEXIST;
    }
    *fd = made;
    return 0;
}

// Links the unnamed stage as `name` in the folder; 0 or errno. By the
// descriptor where this process may (the cheaper way: no path to look up),
// else through /proc.
int LinkStageAs(const OutputFile* output, const char* name) {
    if (linkat(output->stage, "", output->folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", output->stage);
    return linkat(AT_FDCWD, self, output->folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

bool CopyStage(int from, int to, off_t length, bool* touched);

// Puts the stage on storage once; false when it cannot be.
bool SyncStage(OutputFile* output) {
    if (!output->synced) output->synced = fsync(output->stage) == 0;
    return output->synced;
}

// Puts a named copy of the complete stage into `folder` under `prefix`.
bool CopyStageTo(OutputFile* output, int folder, const char* prefix) {
    struct stat info;
    if (fstat(output->stage, &info) != 0) return false;
    int fd = -1;
    if (!NewTemporaryName(output, prefix, [&](const char* temporary) {
            return CreateLocked(folder, temporary, &fd);
        }))
        return false;
    bool touched = false;
    if (!CopyStage(output->stage, fd, info.st_size, &touched) || fsync(fd) != 0) {
        unlinkat(folder, output->temporary, 0);
        close(fd);
        return false;
    }
    output->copy = fd;
    return true;
}

// Gives the stage a name, for a rename or for an in-place copy that a kill
// or a crash may interrupt; true when it has one. An unnamed stage in the
// folder takes a name there (by a link, else as a copy); a stage in memory
// is copied to a named file there if the folder takes one now, else in a
// folder for temporary files.
bool NameStage(OutputFile* output) {
    if (output->named) return true;
    char prefix[kPrefixRoom];
    TemporaryPrefix(output, true, prefix, sizeof prefix);
    if (output->inFolder)
        output->named = NewTemporaryName(output, prefix, [output](const char* temporary) {
            return LinkStageAs(output, temporary);
        });
    if (!output->named && output->folder >= 0)
        output->named = CopyStageTo(output, output->folder, prefix);
    // Elsewhere only for a stage in memory, made for a file that exists.
    if (output->named || output->inFolder) return output->named;
    TemporaryPrefix(output, false, prefix, sizeof prefix);
    for (const char* place : kCopyFolders) {
        const int folder = open(place, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) continue;
        if (CopyStageTo(output, folder, prefix)) {
            output->copyFolder = folder;
            output->named = true;
            return true;
        }
        close(folder);
    }
    return false;
}

// Makes the name of the stage (or its copy) as lasting as its bytes.
bool SyncName(const OutputFile* output) {
    const int folder = openat(TemporaryFolder(output), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder this writer may not read: its whole file system instead.
    if (folder < 0) return syncfs(output->copy >= 0 ? output->copy : output->stage) == 0;
    const bool synced = fsync(folder) == 0 || errno == EINVAL;  // a folder that cannot say
    close(folder);
    return synced;
}

// Gives the unnamed stage the destination's name; false with errno EEXIST
// when something took the name meanwhile.
bool LinkStage(OutputFile* output) {
    const int error = LinkStageAs(output, output->name);
    errno = error;
    return error == 0;
}

// The umask, read without changing it where the system tells it.
mode_t CurrentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status != nullptr) {
        char line[256];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(value & 0777);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool UnnamedFilesUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOTSUP;
}

// Opens the stage for `output`; its descriptor, or -1.
int OpenStage(OutputFile* output) {
    if (output->folder >= 0) {
        // An unnamed file cannot be opened by another process, so a new one
        // may carry the mode a plain create gives (umask, default ACL) from
        // the start; one that replaces a file gets its mode at the end.
        output->newMode = output->kind == OutputKind::Create;
        const mode_t mode = output->newMode ? 0666 : 0600;
        int fd = -1;
        int error = EOPNOTSUPP;
        if (!platformSeam.refuseUnnamedFiles) {
            fd = openat(output->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
            error = errno;
            if (fd >= 0) LockFile(fd, F_WRLCK, false);
        }
        if (fd < 0 && UnnamedFilesUnsupported(error)) {
            output->newMode = false;
            char prefix[kPrefixRoom];
            TemporaryPrefix(output, true, prefix, sizeof prefix);
            if (NewTemporaryName(output, prefix, [&](const char* temporary) {
                    return CreateLocked(output->folder, temporary, &fd);
                }))
                output->named = true;
        }
        if (fd >= 0) {
            output->inFolder = true;
            return fd;
        }
    }
    // A new name needs its folder; a file that exists can take a copy made
    // in memory.
    if (output->kind == OutputKind::Create) return -1;
    return memfd_create("oku_BMP stage", MFD_CLOEXEC);
}

// A direct destination's stream. A pipe whose reader has gone must fail the
// write rather than end the host: each write runs with SIGPIPE blocked and
// takes back a SIGPIPE it caused before unblocking it.
struct DirectSink {
    int fd;
};

ssize_t DirectWrite(void* cookie, const char* bytes, size_t count) {
    const int fd = static_cast<DirectSink*>(cookie)->fd;
    sigset_t pipeSignal, before, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    // One already waiting is not ours to take.
    const bool waiting = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    size_t done = 0;
    int error = 0;
    while (done < count) {
        const ssize_t written = write(fd, bytes + done, count - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (error == EPIPE && !waiting) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return static_cast<ssize_t>(done);  // short: the stream marks its error
}

int DirectClose(void* cookie) {
    DirectSink* sink = static_cast<DirectSink*>(cookie);
    const int closed = close(sink->fd);
    std::free(sink);
    return closed;
}

FILE* DirectStream(int fd) {
    DirectSink* sink = static_cast<DirectSink*>(std::malloc(sizeof(DirectSink)));
    if (sink == nullptr) return nullptr;
    sink->fd = fd;
    cookie_io_functions_t functions = {nullptr, &DirectWrite, nullptr, &DirectClose};
    FILE* stream = fopencookie(sink, "wb", functions);
    if (stream == nullptr) std::free(sink);
    return stream;
}

OutputFile* OpenSeamOutput(const char* path) {
    FILE* stream = platformSeam.openFile(path, "wb");
    if (stream == nullptr) return nullptr;
    OutputFile* output = NewOutput();
    if (output == nullptr) {
        std::fclose(stream);
        return nullptr;
    }
    output->stream = stream;
    output->kind = OutputKind::Direct;
    return output;
}

// Writes all of `count` bytes at `offset`.
bool WriteAllAt(int fd, const uint8_t* bytes, size_t count, off_t offset) {
    while (count != 0) {
        const ssize_t written = pwrite(fd, bytes, count, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// Copies the stage's `length` bytes to the start of `to`; *touched is set
// once anything of `to` may have changed.
bool CopyStage(int from, int to, off_t length, bool* touched) {
    off_t done = 0;
    bool kernelCopy = true;
    while (done < length && kernelCopy) {
        off_t in = done, out = done;
        const ssize_t copied =
            copy_file_range(from, &in, to, &out, static_cast<size_t>(length - done), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied > 0) {
            *touched = true;
            done += copied;
            continue;
        }
        // Not between these files (or nothing more): by hand from here.
        if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
            errno != EOPNOTSUPP && errno != EBADF)
            return false;
        kernelCopy = false;
    }
    if (done == length) return true;
    constexpr size_t kChunk = size_t{1} << 20;
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kChunk));
    if (buffer == nullptr) return false;
    bool ok = true;
    while (ok && done < length) {
        const size_t want = static_cast<size_t>(std::min<off_t>(length - done, kChunk));
        const ssize_t got = pread(from, buffer, want, done);
        if (got < 0 && errno == EINTR) continue;
        *touched = true;
        ok = got > 0 && WriteAllAt(to, buffer, static_cast<size_t>(got), done);
        done += got > 0 ? got : 0;
    }
    std::free(buffer);
    return ok;
}

// Puts the complete stage into `to` in place: its space is asked for first,
// so that a full disk refuses before anything changes; the new bytes go
// over the old ones, the rest is cut, and it all goes to storage.
bool CopyInPlace(int from, int to, bool regular, bool* touched) {
    struct stat info;
    if (fstat(from, &info) != 0) return false;
    const off_t length = info.st_size;
    if (!regular) {
        // A pipe or a device that appeared at the name: the bytes in order.
        constexpr size_t kChunk = size_t{64} << 10;
        uint8_t buffer[kChunk];
        for (off_t done = 0; done < length;) {
            const ssize_t got = pread(from, buffer, kChunk, done);
            if (got < 0 && errno == EINTR) continue;
            *touched = true;
            if (got <= 0) return false;
            for (ssize_t put = 0; put < got;) {
                const ssize_t written = write(to, buffer + put, static_cast<size_t>(got - put));
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) return false;
                put += written;
            }
            done += got;
        }
        return true;
    }
    if (length > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return false;
    if (!CopyStage(from, to, length, touched)) return false;
    *touched = true;
    return ftruncate(to, length) == 0 && fsync(to) == 0;
}

// Copies every extended attribute (the ACL among them) of `from` to `to`
// and removes those of `to` that `from` lacks; false when one cannot be
// read, set or removed.
bool CopyAttributes(int from, int to) {
    const ssize_t listed = flistxattr(from, nullptr, 0);
    if (listed < 0) return errno == ENOTSUP;  // a file system without them
    char* names = static_cast<char*>(std::malloc(static_cast<size_t>(listed) + 1));
    if (names == nullptr) return false;
    const ssize_t length = flistxattr(from, names, static_cast<size_t>(listed));
    bool ok = length == listed;
    char* value = nullptr;
    size_t room = 0;
    for (ssize_t at = 0; ok && at < length;
         at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        const ssize_t size = fgetxattr(from, name, nullptr, 0);
        ok = size >= 0;
        if (ok && static_cast<size_t>(size) > room) {
            std::free(value);
            room = static_cast<size_t>(size);
            value = static_cast<char*>(std::malloc(room));
            ok = value != nullptr;
        }
        ok = ok && fgetxattr(from, name, value, static_cast<size_t>(size)) == size &&
             fsetxattr(to, name, value, static_cast<size_t>(size), 0) == 0;
    }
    std::free(value);
    // What the stage got from its folder (a default ACL) and the file lacks.
    if (ok) {
        char own[4096];
        const ssize_t ownLength = flistxattr(to, own, sizeof own);
        ok = ownLength >= 0;
        for (ssize_t at = 0; ok && at < ownLength;
             at += static_cast<ssize_t>(std::strlen(own + at)) + 1) {
            bool shared = false;
            for (ssize_t k = 0; !shared && k < length;
                 k += static_cast<ssize_t>(std::strlen(names + k)) + 1)
                shared = std::strcmp(own + at, names + k) == 0;
            ok = shared || fremovexattr(to, own + at) == 0;
        }
    }
    std::free(names);
    return ok;
}

// Gives the stage everything the file it replaces has; false when it cannot
// carry it all, and the file must be written in place.
bool CarryOver(OutputFile* output) {
    const struct stat& want = output->existing;
    if (want.st_nlink != 1) return false;
    struct stat have;
    if (fstat(output->stage, &have) != 0) return false;
    // Owner first: a change of owner clears set-id bits and file
    // capabilities, which come back after it.
    if ((have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
        fchown(output->stage, want.st_uid, want.st_gid) != 0)
        return false;
    if (!CopyAttributes(output->target, output->stage)) return false;
    if (fchmod(output->stage, want.st_mode & 07777) != 0 || fstat(output->stage, &have) != 0)
        return false;
    return have.st_uid == want.st_uid && have.st_gid == want.st_gid &&
           (have.st_mode & 07777) == (want.st_mode & 07777);
}

// True while the name leads to the file the kernel opened: the name itself
// or, for a link, the file it leads to.
bool StillTheTarget(const OutputFile* output) {
    struct stat now;
    const int at = output->folder >= 0 ? output->folder : AT_FDCWD;
    const char* name = output->folder >= 0 ? output->name : output->path;
    return fstatat(at, name, &now, output->sameName ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
           SameFile(now, output->existing);
}

// Removes the name of a copy of the stage (made for an in-place copy), so
// that the stage itself can take one.
void DropCopy(OutputFile* output) {
    if (output->copy < 0) return;
    unlinkat(TemporaryFolder(output), output->temporary, 0);
    close(output->copy);
    CloseIfOpen(output->copyFolder);
    output->copy = output->copyFolder = -1;
    output->named = false;
}

// Gives the stage itself a name in the folder, for a rename.
bool LinkName(OutputFile* output) {
    DropCopy(output);
    return NameStage(output) && output->copy < 0;
}

enum class Step {
    Done,
    Failed,
    FailedPartWay,  // the destination may have changed: the named image stays
    Again,          // the name leads elsewhere now: open it again
};

// Copies the complete stage over the regular file `to`. Not a byte goes
// over it before the image is on storage under a name, and the name stays
// until the copy is on storage too; where no name can be made anywhere the
// file is left as it is.
Step CopyOver(OutputFile* output, int to) {
    if (!SyncStage(output) || !NameStage(output) || !SyncName(output)) return Step::Failed;
    if (!StillTheTarget(output)) return Step::Again;
    bool touched = false;
    if (!CopyInPlace(output->stage, to, true, &touched))
        return touched ? Step::FailedPartWay : Step::Failed;
    // Replaced while the copy ran: ours is then in no file.
    return StillTheTarget(output) ? Step::Done : Step::Again;
}

Step ReplaceOnce(OutputFile* output) {
    // The old file is given up only for data on storage, so that a crash
    // right after cannot leave it short.
    if (!SyncStage(output)) return Step::Failed;
    if (!StillTheTarget(output)) return Step::Again;
    if (output->inFolder && output->sameName && CarryOver(output) && LinkName(output)) {
        if (!StillTheTarget(output)) return Step::Again;
        if (renameat(output->folder, output->temporary, output->folder, output->name) == 0) {
            output->named = false;
            return Step::Done;
        }
    }
    return CopyOver(output, output->target);
}

Step CreateOnce(OutputFile* output) {
    DropCopy(output);
    // A stage made for a replace, that now makes a new file, takes the mode
    // a plain create gives.
    if (!output->newMode && fchmod(output->stage, 0666 & ~CurrentUmask()) != 0) return Step::Failed;
    bool placed;
    if (output->named) {
        placed = renameat2(output->folder, output->temporary, output->folder, output->name,
                           RENAME_NOREPLACE) == 0;
        if (!placed && errno == EINVAL) {
            // No such rename here: a second name, which no file can have
            // already, and else a plain rename.
            if (linkat(output->folder, output->temporary, output->folder, output->name, 0) == 0) {
                unlinkat(output->folder, output->temporary, 0);
                placed = true;
            } else if (errno != EEXIST) {
                placed =
                    renameat(output->folder, output->temporary, output->folder, output->name) == 0;
            }
        }
        if (placed) output->named = false;
    } else {
        placed = LinkStage(output);
    }
    if (placed) return Step::Done;
    return errno == EEXIST ? Step::Again : Step::Failed;
}

// Ends a write whose destination the kernel opens only now (the name was a
// dangling link, or what the name led to was no regular file): as a plain
// create would, then in place.
Step OpenAndCopy(OutputFile* output) {
    // A stage in the folder is named before anything is created.
    if (output->inFolder && (!SyncStage(output) || !NameStage(output))) return Step::Failed;
    const int to = open(output->path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (to < 0) return Step::Failed;
    struct stat info;
    Step step = Step::Failed;
    bool touched = false;
    if (fstat(to, &info) != 0) {
        // Nothing known of it: nothing written.
    } else if (S_ISREG(info.st_mode)) {
        output->existing = info;
        output->sameName = false;
        step = CopyOver(output, to);
    } else {
        step = CopyInPlace(output->stage, to, false, &touched) ? Step::Done : Step::Failed;
    }
    if (close(to) != 0 && step == Step::Done) step = Step::Failed;
    return step;
}

// The kernel opens the destination again, for a new decision: a regular
// file is the new target, a missing one is created, anything else is opened
// at the end. False when it cannot be opened.
bool OpenAgain(OutputFile* output) {
    CloseIfOpen(output->target);
    output->target = -1;
    // A copy named for the file the name no longer leads to goes.
    DropCopy(output);
    const int fd = open(output->path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat info, named;
    const bool found = output->folder >= 0 &&
                       fstatat(output->folder, output->name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd < 0) {
        if (errno != ENOENT) return false;
        output->kind = found || !output->inFolder ? OutputKind::Late : OutputKind::Create;
        return true;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        output->kind = OutputKind::Late;
        return true;
    }
    output->kind = OutputKind::Replace;
    output->target = fd;
    output->existing = info;
    output->sameName = found && SameFile(named, info);
    return true;
}

// After a save that succeeded: what writers that are gone left for this
// destination is of no more use.
void RemoveGone(const OutputFile* output) {
    if (output->folder < 0) return;
    char prefix[kPrefixRoom];
    TemporaryPrefix(output, true, prefix, sizeof prefix);
    RemoveLeftovers(output->folder, prefix);
    // Copies elsewhere are made by writers whose folder takes none of theirs.
    if (output->inFolder) return;
    TemporaryPrefix(output, false, prefix, sizeof prefix);
    for (const char* place : kCopyFolders) {
        const int folder = open(place, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) continue;
        RemoveLeftovers(folder, prefix);
        close(folder);
    }
}

bool Finish(OutputFile* output) {
    for (;;) {
        Step step;
        if (output->kind == OutputKind::Replace)
            step = ReplaceOnce(output);
        else if (output->kind == OutputKind::Late)
            step = OpenAndCopy(output);
        else
            step = CreateOnce(output);
        if (step == Step::Again) {
            if (++output->decisions <= kMaxDecisions && OpenAgain(output)) continue;
            step = Step::Failed;
        }
        const bool ok = step == Step::Done;
        if (ok) RemoveGone(output);
        Release(output, step == Step::FailedPartWay);
        return ok;
    }
}

// True when the link `name` in `folder`, through the links it leads to,
// ends in a folder that does not exist: a create through it must fail, so
// the write is refused before it starts, as a plain open is.
bool LeadsIntoMissingFolder(int folder, const char* name) {
    char target[PATH_MAX], part[PATH_MAX], last[NAME_MAX + 1];
    std::strcpy(last, name);
    int at = folder;
    bool missing = false;
    for (int hop = 0; hop < 40; ++hop) {  // the kernel follows no more
        const ssize_t length = readlinkat(at, last, target, sizeof target - 1);
        if (length <= 0) break;
        target[length] = '\0';
        if (!SplitPath(target, part, last)) break;
        const int next = openat(at, part, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            missing = errno == ENOENT || errno == ENOTDIR;
            break;
        }
        if (at != folder) close(at);
        at = next;
    }
    if (at != folder) close(at);
    return missing;
}

}  // namespace

OutputFile* OpenOutputUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return OpenSeamOutput(path);
    if (std::strlen(path) >= PATH_MAX) return nullptr;
    OutputFile* output = NewOutput();
    if (output == nullptr) return nullptr;
    std::strcpy(output->path, path);

    // The kernel opens the destination as a plain open would; nothing is
    // changed by it.
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        if (fstat(fd, &output->existing) != 0) {
            close(fd);
            Release(output, false);
            return nullptr;
        }
        if (!S_ISREG(output->existing.st_mode)) {
            output->kind = OutputKind::Direct;
            output->stream = DirectStream(fd);
            if (output->stream == nullptr) {
                close(fd);
                Release(output, false);
                return nullptr;
            }
            output->stage = fd;
            return output;
        }
        output->kind = OutputKind::Replace;
        output->target = fd;
    } else if (errno == ENOENT) {
        output->kind = OutputKind::Create;
    } else {
        Release(output, false);
        return nullptr;
    }

    char folder[PATH_MAX];
    if (!SplitPath(path, folder, output->name)) {
        Release(output, false);
        return nullptr;
    }
    output->folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output->folder < 0 && output->kind == OutputKind::Create) {
        Release(output, false);
        return nullptr;
    }
    struct stat named;
    const bool found = output->folder >= 0 &&
                       fstatat(output->folder, output->name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (output->kind == OutputKind::Create && found && S_ISLNK(named.st_mode)) {
        if (LeadsIntoMissingFolder(output->folder, output->name)) {
            Release(output, false);
            return nullptr;
        }
        output->kind = OutputKind::Late;
    }
    if (output->kind == OutputKind::Replace)
        output->sameName = found && SameFile(named, output->existing);

    output->stage = OpenStage(output);
    if (output->stage < 0) {
        Release(output, false);
        return nullptr;
    }
    output->stream = fdopen(output->stage, "wb");
    if (output->stream == nullptr) {
        close(output->stage);
        Release(output, false);
        return nullptr;
    }
    return output;
}

FILE* OutputStream(const OutputFile* output) { return output->stream; }

void ReserveOutput(OutputFile* output, uint64_t bytes) {
    // Only a new file is ours to shape. Keeping the length as it is means
    // that a file cut short by a crash is no longer than what reached it.
    // A stage that replaces a file goes to storage before it takes over,
    // where the reservation saves nothing and its conversion costs.
    if (output->kind != OutputKind::Create || !output->inFolder || bytes == 0 ||
        bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return;
    // In memory a reservation is the file's pages, zeroed only for the rows
    // to overwrite them (to tmpfs, a 6000 x 4000 8-bit write: 9.3-10.0 ms
    // with one, 8.7-9.4 without; 1000 x 1000 24-bit 1.26 against 0.99-1.14).
    struct statfs where;
    if (fstatfs(output->stage, &where) == 0 &&
        (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC))
        return;
    if (fallocate(output->stage, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
        // No support or no room: the writes find out for themselves.
    }
}

bool CommitOutput(OutputFile* output) {
    if (output->kind == OutputKind::Direct) {
        const bool clean = std::ferror(output->stream) == 0;
        const bool ok = std::fclose(output->stream) == 0 && clean;
        output->stream = nullptr;
        output->stage = -1;
        Release(output, false);
        return ok;
    }
    // The stream is flushed but kept open: its descriptor is the stage.
    if (std::ferror(output->stream) != 0 || std::fflush(output->stream) != 0) {
        Release(output, false);
        return false;
    }
    return Finish(output);
}

void DiscardOutput(OutputFile* output) { Release(output, false); }

bool WritePieces(FILE* file, const WritePiece* pieces, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].count == 0) return false;
    const int descriptor = fileno(file);
    if (descriptor < 0) {
        // A stream without a descriptor (one in memory) takes them one by one.
        for (size_t i = 0; i < count; ++i)
            if (std::fwrite(pieces[i].bytes, pieces[i].count, 1, file) != 1) return false;
        return true;
    }
    if (std::fflush(file) != 0) return false;
    constexpr size_t kBatch = 1024;  // IOV_MAX of Linux and the BSDs
    iovec parts[kBatch];
    size_t next = 0;      // the first piece not yet in `parts`
    size_t used = 0;      // entries of `parts` in use
    size_t first = 0;     // the first entry not yet written whole
    while (first < used || next < count) {
        if (first == used) {
            used = 0;
            first = 0;
            while (used < kBatch && next < count) {
                parts[used].iov_base = const_cast<void*>(pieces[next].bytes);
                parts[used].iov_len = pieces[next].count;
                ++used;
                ++next;
            }
        }
        const ssize_t written = writev(descriptor, parts + first, static_cast<int>(used - first));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // A short write: step over what went out and go on from there.
        size_t left = static_cast<size_t>(written);
        while (first < used && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left != 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}
