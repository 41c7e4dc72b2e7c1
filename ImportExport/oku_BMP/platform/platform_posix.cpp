// POSIX implementation of the platform layer. The cancel event is a named
// semaphore: the host creates it with value 0 and posts it to ask for a
// cancel; a poll consumes the post and drains any others (the reset).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

PlatformSeam platformSeam = {};

namespace {

bool SeamRefusesAllocation(size_t size) {
    ++platformSeam.allocCalls;
    if (platformSeam.allocLimit != 0 && size > platformSeam.allocLimit) return true;
    return platformSeam.failAllocAt != 0 && platformSeam.allocCalls == platformSeam.failAllocAt;
}

// Every block starts with this record, just in front of the address handed
// out, so that one release serves heap and mapped blocks alike.
struct BlockHeader {
    size_t bytes;     // a mapped block: the mapping's length; a heap block: its size
    uint32_t offset;  // from the start of the allocation to the block
    uint32_t mapped;  // 1 for a mapped block
};
constexpr size_t kHeapOffset = 16;
static_assert(sizeof(BlockHeader) <= kHeapOffset, "the header fits in front of a heap block");

#if defined(__SANITIZE_ADDRESS__)
#define OKU_CHECKED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OKU_CHECKED_HEAP 1
#endif
#endif

#if defined(__linux__) && !defined(OKU_CHECKED_HEAP)
// Large blocks (whole images) are mapped straight from the system with
// their 2 MiB stretches backed by transparent huge pages where the kernel
// allows it on request: the first touch of a fresh image then costs one
// fault per 2 MiB instead of one per 4 KiB, which is most of the time a
// large decode would otherwise take. Mapped memory is zero-filled. The
// sanitizer build keeps every block on the heap, where it is checked.
constexpr size_t kMappedFrom = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// The block starts on a huge-page boundary, with its header at the end of
// the small page just before it: writing the header must not bring in a
// whole huge page of a block that may never be touched (a decode takes
// some blocks only to keep its order of allocations).
void* MapBlock(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - 2 * kHugePage - page) return nullptr;
    const size_t bytes = (size + page - 1) / page * page;
    const size_t total = page + bytes;  // the header's page and the block
    void* raw = mmap(nullptr, total + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    // Give back the slack on both sides.
    const uintptr_t rawStart = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (rawStart + page + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t first = start - page;
    if (first > rawStart) munmap(raw, first - rawStart);
    const uintptr_t end = rawStart + total + kHugePage;
    if (end > start + bytes) munmap(reinterpret_cast<void*>(start + bytes), end - start - bytes);
    uint8_t* block = reinterpret_cast<uint8_t*>(start);
    // Only whole huge pages: the last part stays in small pages, so that a
    // block never holds more than a small page beyond its size.
#ifdef MADV_HUGEPAGE
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    BlockHeader* header = reinterpret_cast<BlockHeader*>(block - sizeof(BlockHeader));
    header->bytes = total;
    header->offset = static_cast<uint32_t>(page);
    header->mapped = 1;
    return block;
}
#else
constexpr size_t kMappedFrom = SIZE_MAX;
void* MapBlock(size_t) { return nullptr; }
#endif

const BlockHeader* HeaderOf(const void* block) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const uint8_t*>(block) -
                                                sizeof(BlockHeader));
}

void* ObtainBlock(size_t size, bool zeroed) {
    if (size >= kMappedFrom) return MapBlock(size);
    if (size > SIZE_MAX - kHeapOffset) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(zeroed ? std::calloc(size + kHeapOffset, 1)
                                                 : std::malloc(size + kHeapOffset));
    if (base == nullptr) return nullptr;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(base + kHeapOffset - sizeof(BlockHeader));
    header->bytes = size;
    header->offset = kHeapOffset;
    header->mapped = 0;
    return base + kHeapOffset;
}

void ReleaseBlock(void* block) {
    const BlockHeader* header = HeaderOf(block);
    uint8_t* base = static_cast<uint8_t*>(block) - header->offset;
    if (header->mapped != 0)
        munmap(base, header->bytes);
    else
        std::free(base);
}

#if defined(__linux__) && !defined(OKU_CHECKED_HEAP)
// One work block of a middling size is kept when freed, for the next one to
// take again. A fresh block costs a page fault per 4 KiB at its first touch,
// and for the writer's groups of rows that is more than the writes they
// save. Smaller blocks come back warm from the heap anyway; larger ones are
// mapped. The sanitizer build frees every block, where it is checked.
constexpr size_t kSpareFrom = size_t{64} << 10;
std::atomic<void*> spareBlock{nullptr};

struct SpareRelease {
    ~SpareRelease() {
        void* kept = spareBlock.exchange(nullptr);
        if (kept != nullptr) ReleaseBlock(kept);
    }
} spareRelease;

bool Keepable(size_t size) { return size >= kSpareFrom && size < kMappedFrom; }

void* TakeSpare(size_t size) {
    if (!Keepable(size)) return nullptr;
    void* kept = spareBlock.exchange(nullptr);
    if (kept == nullptr || HeaderOf(kept)->bytes >= size) return kept;
    ReleaseBlock(kept);
    return nullptr;
}

// True when the block was kept; it takes the place of one kept before.
bool KeepSpare(void* block) {
    const BlockHeader* header = HeaderOf(block);
    if (header->mapped != 0 || !Keepable(header->bytes)) return false;
    void* before = spareBlock.exchange(block);
    if (before != nullptr) ReleaseBlock(before);
    return true;
}
#else
void* TakeSpare(size_t) { return nullptr; }
bool KeepSpare(void*) { return false; }
#endif

}  // namespace

void* ZeroAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = ObtainBlock(size, true);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    ReleaseBlock(block);
}

void* WorkAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = TakeSpare(size);
    if (block == nullptr) block = ObtainBlock(size, false);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    if (!KeepSpare(block)) ReleaseBlock(block);
}

FILE* OpenFileUtf8(const char* path, const char* mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return platformSeam.openFile(path, mode);
    return std::fopen(path, mode);
}

bool SeekFileTo(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    // A move to where the stream already is keeps its buffer and costs no
    // system call; a stream that cannot tell its position still moves.
    const off_t here = ftello(file);
    if (here >= 0 && static_cast<uint64_t>(here) == offset) return true;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool FilePosition(FILE* file, uint64_t* position) {
    const off_t here = ftello(file);
    if (here < 0) return false;
    *position = static_cast<uint64_t>(here);
    return true;
}

bool FileLength(FILE* file, uint64_t* length) {
    // A regular file tells its length without the two moves, each of which
    // costs a system call and the stream's buffer.
    if (IsRegularFile(file, length)) return true;
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

bool IsRegularFile(FILE* file, uint64_t* size) {
    const int descriptor = fileno(file);
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool RemoveFileUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return unlink(path) == 0 || errno == ENOENT;
}

struct OutputFile {
    FILE* stream;
    bool replacing;               // written to `temporary`, moved to `destination` on commit
    bool overwrites;              // an existing file is replaced: its data goes to storage first
    char destination[PATH_MAX];   // the file the links end at
    char temporary[PATH_MAX];
};

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on link chains
constexpr int kMaxNameTries = 100;
std::atomic<unsigned> outputSerial{0};  // two states may write at once

bool CopyPath(char* into, const char* text) {
    const size_t length = std::strlen(text);
    if (length >= PATH_MAX) return false;
    std::memcpy(into, text, length + 1);
    return true;
}

// Length of the folder part of `path`, including its final slash; 0 when
// the path names a file in the current folder.
size_t FolderLength(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Follows symbolic links from `path` to the name they end at, which may not
// exist yet (a dangling link is followed to the file it would create).
// *info holds what lstat found there; *exists is false when nothing is.
bool ResolveDestination(const char* path, char* resolved, struct stat* info, bool* exists) {
    if (!CopyPath(resolved, path)) return false;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        if (lstat(resolved, info) != 0) {
            *exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(info->st_mode)) {
            *exists = true;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(resolved, link, sizeof link - 1);
        if (length < 0) return false;
        link[length] = '\0';
        if (link[0] == '/') {
            if (!CopyPath(resolved, link)) return false;
        } else {
            // A relative link is read from the folder that holds the link.
            const size_t folder = FolderLength(resolved);
            if (folder + static_cast<size_t>(length) >= PATH_MAX) return false;
            std::memcpy(resolved + folder, link, static_cast<size_t>(length) + 1);
        }
    }
    return false;
}

// Creates a file of a new name beside `destination`: "." + the name (cut to
// 64 bytes) + "." + process id + "." + serial + ".tmp", made with mode 0666
// less the umask as fopen would. The descriptor, or -1.
int CreateBeside(const char* destination, char* temporary) {
    const size_t folder = FolderLength(destination);
    const char* name = destination + folder;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const int written = std::snprintf(temporary, PATH_MAX, "%.*s.%.64s.%d.%u.tmp",
                                          static_cast<int>(folder), destination, name,
                                          static_cast<int>(getpid()), ++outputSerial);
        if (written < 0 || written >= PATH_MAX) return -1;
        const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

OutputFile* NewOutput(FILE* stream) {
    OutputFile* output = static_cast<OutputFile*>(std::malloc(sizeof(OutputFile)));
    if (output == nullptr) return nullptr;
    output->stream = stream;
    output->replacing = false;
    output->overwrites = false;
    output->destination[0] = '\0';
    output->temporary[0] = '\0';
    return output;
}

OutputFile* OpenDirect(const char* path) {
    FILE* stream = platformSeam.openFile != nullptr ? platformSeam.openFile(path, "wb")
                                                   : std::fopen(path, "wb");
    if (stream == nullptr) return nullptr;
    OutputFile* output = NewOutput(stream);
    if (output == nullptr) std::fclose(stream);
    return output;
}

}  // namespace

OutputFile* OpenOutputUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return OpenDirect(path);

    char destination[PATH_MAX];
    struct stat info;
    bool exists = false;
    if (!ResolveDestination(path, destination, &info, &exists)) return nullptr;
    if (exists && !S_ISREG(info.st_mode)) return OpenDirect(path);
    if (exists) {
        // Replacing must not get round a file's write protection: the
        // destination has to be writable in place, as a plain open would
        // need. Opening without truncation leaves it unchanged.
        const int probe = open(destination, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) return nullptr;
        close(probe);
    }

    OutputFile* output = NewOutput(nullptr);
    if (output == nullptr) return nullptr;
    std::memcpy(output->destination, destination, sizeof destination);
    const int fd = CreateBeside(destination, output->temporary);
    if (fd < 0) {
        std::free(output);
        return nullptr;
    }
    if (exists) {
        // Owner first: changing it may clear set-id bits that the mode restores.
        struct stat created;
        if (fstat(fd, &created) == 0 &&
            (created.st_uid != info.st_uid || created.st_gid != info.st_gid)) {
            if (fchown(fd, info.st_uid, info.st_gid) != 0) {
                // Not ours to give away: the new file keeps our ownership.
            }
        }
        if (fchmod(fd, info.st_mode & 07777) != 0) {
            // Only fails on a file system without modes; nothing to keep there.
        }
    }
    output->stream = fdopen(fd, "wb");
    if (output->stream == nullptr) {
        close(fd);
        unlink(output->temporary);
        std::free(output);
        return nullptr;
    }
    output->replacing = true;
    output->overwrites = exists;
    return output;
}

FILE* OutputStream(const OutputFile* output) { return output->stream; }

void ReserveOutput(OutputFile* output, uint64_t bytes) {
    // Only the new file is ours to shape. Keeping the length as it is means
    // that a file cut short by a crash is no longer than what reached it.
    // One that replaces a file goes to storage before the move, where the
    // reservation saves nothing and its conversion costs.
    if (!output->replacing || output->overwrites || bytes == 0 ||
        bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return;
    if (fallocate(fileno(output->stream), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
        // No support or no room: the writes find out for themselves.
    }
}

bool CommitOutput(OutputFile* output) {
    if (!output->replacing) {
        const bool closed = std::ferror(output->stream) == 0;
        const bool ok = std::fclose(output->stream) == 0 && closed;
        std::free(output);
        return ok;
    }
    bool ok = std::ferror(output->stream) == 0 && std::fflush(output->stream) == 0;
    // The old file is given up only for one whose data is on storage, so
    // that a crash right after the move cannot leave it short. A new name
    // has nothing to lose and skips the wait.
    if (ok && output->overwrites) ok = fsync(fileno(output->stream)) == 0;
    ok = std::fclose(output->stream) == 0 && ok;
    ok = ok && rename(output->temporary, output->destination) == 0;
    if (!ok) unlink(output->temporary);
    std::free(output);
    return ok;
}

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

void DiscardOutput(OutputFile* output) {
    std::fclose(output->stream);
    if (output->replacing) unlink(output->temporary);
    std::free(output);
}

struct Worker {
    pthread_t thread;
    void (*run)(void*);
    void* context;
};

struct Signal {
    sem_t count;
};

constexpr int kAwaitTries = 100;

namespace {
void* RunWorker(void* worker) {
    Worker* self = static_cast<Worker*>(worker);
    self->run(self->context);
    return nullptr;
}
}  // namespace

Worker* StartWorker(void (*run)(void* context), void* context) {
    if (platformSeam.refuseWorkers) return nullptr;
    Worker* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
    if (worker == nullptr) return nullptr;
    worker->run = run;
    worker->context = context;
    // The thread starts with every signal blocked, so that the host's signals
    // still reach the thread that called, as they did before.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&worker->thread, nullptr, &RunWorker, worker);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        std::free(worker);
        return nullptr;
    }
    return worker;
}

void JoinWorker(Worker* worker) {
    pthread_join(worker->thread, nullptr);
    std::free(worker);
}

Signal* NewSignal() {
    Signal* signal = static_cast<Signal*>(std::malloc(sizeof(Signal)));
    if (signal != nullptr && sem_init(&signal->count, 0, 0) != 0) {
        std::free(signal);
        return nullptr;
    }
    return signal;
}

void Raise(Signal* signal) { sem_post(&signal->count); }

void Await(Signal* signal) {
    // The other thread is usually about to raise it: asking again a few
    // times, giving way in between, spares the far longer wake from sleep.
    for (int i = 0; i < kAwaitTries; ++i) {
        if (sem_trywait(&signal->count) == 0) return;
        sched_yield();
    }
    while (sem_wait(&signal->count) != 0 && errno == EINTR) {
    }
}

void FreeSignal(Signal* signal) {
    if (signal == nullptr) return;
    sem_destroy(&signal->count);
    std::free(signal);
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

namespace {

// A CancelEvent* is the semaphore itself: a poll then needs no memory of its
// own.
sem_t* SemaphoreOf(CancelEvent* event) { return reinterpret_cast<sem_t*>(event); }

}  // namespace

CancelEvent* OpenCancelEvent(const char* name) {
    // POSIX names a semaphore with a leading slash.
    constexpr size_t kNameRoom = 270;
    size_t length = std::strlen(name);
    if (length > kNameRoom) length = kNameRoom;
    char posixName[kNameRoom + 2];
    posixName[0] = '/';
    std::memcpy(posixName + 1, name, length);
    posixName[length + 1] = '\0';
#ifdef __linux__
    // The C library keeps a named semaphore as the file /dev/shm/sem.NAME.
    // Nearly every poll finds none, and asking whether that file exists costs
    // half of a failed sem_open, which sets up an open file before it looks.
    static const char kDirectory[] = "/dev/shm/sem.";
    char file[sizeof kDirectory + kNameRoom];
    std::memcpy(file, kDirectory, sizeof kDirectory - 1);
    std::memcpy(file + sizeof kDirectory - 1, name, length);
    file[sizeof kDirectory - 1 + length] = '\0';
    if (access(file, F_OK) != 0 && errno == ENOENT) return nullptr;
#endif
    sem_t* semaphore = sem_open(posixName, 0);
    if (semaphore == SEM_FAILED) return nullptr;
    return reinterpret_cast<CancelEvent*>(semaphore);
}

WaitResult WaitCancelEvent(CancelEvent* event, unsigned milliseconds) {
    if (sem_trywait(SemaphoreOf(event)) == 0) return WaitResult::Signalled;
    timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return WaitResult::Failed;
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(SemaphoreOf(event), &deadline) != 0) {
        if (errno == EINTR) continue;
        return errno == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
    }
    return WaitResult::Signalled;
}

void ResetCancelEvent(CancelEvent* event) {
    while (sem_trywait(SemaphoreOf(event)) == 0) {
    }
}

void CloseCancelEvent(CancelEvent* event) {
    if (event == nullptr) return;
    sem_close(SemaphoreOf(event));
}
