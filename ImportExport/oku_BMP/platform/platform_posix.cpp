// POSIX implementation of the platform layer. The cancel event is a named
// semaphore: the host creates it with value 0 and posts it to ask for a
// cancel; a poll consumes the post and drains any others (the reset).
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#if defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter) && __has_include(<linux/io_uring.h>)
#include <linux/io_uring.h>
#define OKU_HAVE_IO_URING 1
#endif
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
// Large blocks (whole images) are mapped straight from the system. Mapped
// memory is zero-filled. The sanitizer build keeps every block on the heap,
// where it is checked.
//
// The first touch of fresh memory is most of the time a large decode takes,
// and its cost depends on where the pages come from. Pages this process
// gave back a moment ago are still warm, and then 2 MiB huge pages cost one
// fault per 2 MiB instead of 512. Memory that has stood free for seconds may
// have been handed back by a virtual machine to its host, and a cold huge
// page costs far more than the small pages it spans (a 72 MiB block: 4 ms
// warm against 110-210 ms cold, small pages about 40 ms either way). So a
// fresh block takes huge pages only right after a large block was given
// back. Better still, the last large block freed is kept, warm, for the
// next one to take: zeroing it again costs a fraction of any fault.
constexpr size_t kMappedFrom = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
// A kept block beyond this is given back at once, and one stays kept only
// while the process keeps using blocks: the first release of another block
// after kKeptFor gives it back (a release, not a request: the request for
// the record of the next image comes just before the one for its pixels).
constexpr size_t kKeptAtMost = size_t{1} << 30;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kKeptFor = 10 * kSecond;
constexpr int64_t kWarmFor = kSecond;  // given-back pages counted as warm

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * kSecond + now.tv_nsec;
}

pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<void*> keptBlock{nullptr};  // written under keptLock
std::atomic<int64_t> keptSince{0};
std::atomic<int64_t> lastGivenBack{INT64_MIN / 2};

BlockHeader* MappedHeader(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

void Unmap(void* block) {
    BlockHeader* header = MappedHeader(block);
    munmap(static_cast<uint8_t*>(block) - header->offset, header->bytes);
    lastGivenBack.store(Now(), std::memory_order_relaxed);
}

// Huge pages for a new mapping when they pay, else small ones. The advice
// covers the whole mapping, so that it stays one piece that can grow in
// place; the kernel backs only the whole aligned huge pages within it, so
// a block never holds more than a small page beyond its size.
void AdvisePages(void* mapping, size_t bytes) {
    const bool warm = Now() - lastGivenBack.load(std::memory_order_relaxed) < kWarmFor;
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    madvise(mapping, bytes, warm ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)mapping;
    (void)bytes;
    (void)warm;
#endif
}

// The block starts on a huge-page boundary, with its header at the end of
// the small page just before it: writing the header must not bring in a
// whole huge page of a block that may never be touched (a decode takes
// some blocks only to keep its order of allocations).
void* MapBlock(size_t size) {
    const size_t page = PageSize();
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
    AdvisePages(block - page, total);
    BlockHeader* header = MappedHeader(block);
    header->bytes = total;
    header->offset = static_cast<uint32_t>(page);
    header->mapped = 1;
    return block;
}

// The kept block made `size` bytes long: its tail given back, or new
// zero-filled pages added behind it (the mapping may move); null when it
// cannot grow, and then it is given back.
void* Refit(void* block, size_t size) {
    const size_t page = PageSize();
    BlockHeader* header = MappedHeader(block);
    const size_t offset = header->offset;
    const size_t before = header->bytes;
    uint8_t* base = static_cast<uint8_t*>(block) - offset;
    if (size > SIZE_MAX - page - offset) {
        Unmap(block);
        return nullptr;
    }
    const size_t total = offset + (size + page - 1) / page * page;
    if (total <= before) {
        if (total < before) munmap(base + total, before - total);
        header->bytes = total;
        return block;
    }
    // The pages it gains take the advice it had; the header moves with it.
    void* moved = mremap(base, before, total, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        Unmap(block);
        return nullptr;
    }
    block = static_cast<uint8_t*>(moved) + offset;
    MappedHeader(block)->bytes = total;
    return block;
}

size_t BytesOf(void* block) { return MappedHeader(block)->bytes - MappedHeader(block)->offset; }

// Only a block of about the size asked for is taken: a much smaller request
// is often one that is never touched (the packed rows of a file expanded
// into another block), and the kept block then serves the next one.
bool Fits(size_t kept, size_t size) { return kept / 3 * 4 >= size && kept - kept / 4 <= size; }

void* TakeKept(size_t size, bool zeroed) {
    pthread_mutex_lock(&keptLock);
    void* block = keptBlock.load(std::memory_order_relaxed);
    if (block != nullptr && Fits(BytesOf(block), size))
        keptBlock.store(nullptr, std::memory_order_relaxed);
    else
        block = nullptr;
    pthread_mutex_unlock(&keptLock);
    if (block == nullptr) return nullptr;
    // Its old bytes, to its last page; those a grown block gained are new.
    const size_t held = BytesOf(block);
    block = Refit(block, size);
    if (block != nullptr && zeroed) std::memset(block, 0, std::min(held, BytesOf(block)));
    return block;
}

void* ObtainMapped(size_t size, bool zeroed) {
    void* block = TakeKept(size, zeroed);
    return block != nullptr ? block : MapBlock(size);
}

// True when most of the block's memory is in place, judged by three
// stretches of it: a block never touched is no warmer than a fresh one, and
// zeroing it for reuse would only bring its pages in.
bool MostlyResident(void* block) {
    constexpr size_t kProbePages = 64;
    const size_t page = PageSize();
    const size_t pages = BytesOf(block) / page;  // at least kMappedFrom's worth
    unsigned char resident[kProbePages];
    size_t found = 0;
    for (size_t k = 0; k < 3; ++k) {
        uint8_t* from = static_cast<uint8_t*>(block) + (pages - kProbePages) * k / 2 * page;
        if (mincore(from, kProbePages * page, resident) != 0) return false;
        for (unsigned char r : resident) found += r & 1u;
    }
    return found * 2 >= 3 * kProbePages;
}

void ReleaseMapped(void* block) {
    if (BytesOf(block) > kKeptAtMost || !MostlyResident(block)) {
        Unmap(block);
        return;
    }
    pthread_mutex_lock(&keptLock);
    void* before = keptBlock.exchange(block, std::memory_order_relaxed);
    keptSince.store(Now(), std::memory_order_relaxed);
    pthread_mutex_unlock(&keptLock);
    if (before != nullptr) Unmap(before);
}

// Gives the kept block back once it has been kept for a while; a cheap look
// first, as every release passes here.
void GiveBackIfIdle() {
    if (keptBlock.load(std::memory_order_relaxed) == nullptr) return;
    if (Now() - keptSince.load(std::memory_order_relaxed) < kKeptFor) return;
    pthread_mutex_lock(&keptLock);
    void* block = nullptr;
    if (Now() - keptSince.load(std::memory_order_relaxed) >= kKeptFor)
        block = keptBlock.exchange(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&keptLock);
    if (block != nullptr) Unmap(block);
}

void GiveBackKept() {
    pthread_mutex_lock(&keptLock);
    void* block = keptBlock.exchange(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&keptLock);
    if (block != nullptr) Unmap(block);
}

struct KeptRelease {
    ~KeptRelease() {
        void* block = keptBlock.exchange(nullptr);
        if (block != nullptr) Unmap(block);
    }
} keptRelease;
#else
constexpr size_t kMappedFrom = SIZE_MAX;
void* ObtainMapped(size_t, bool) { return nullptr; }
void ReleaseMapped(void*) {}
void GiveBackIfIdle() {}
void GiveBackKept() {}
#endif

const BlockHeader* HeaderOf(const void* block) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const uint8_t*>(block) -
                                                sizeof(BlockHeader));
}

void* ObtainBlock(size_t size, bool zeroed) {
    if (size >= kMappedFrom) return ObtainMapped(size, zeroed);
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
    if (header->mapped != 0) {
        ReleaseMapped(block);
    } else {
        std::free(base);
        GiveBackIfIdle();
    }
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

void* PixelAlloc(size_t size, bool fillsEveryByte) {
    if (SeamRefusesAllocation(size)) return nullptr;
    // A block the decoder fills whole is not zeroed first: zeroing it costs
    // as much again as writing it once the caches hold none of it.
    void* block = ObtainBlock(size, !fillsEveryByte);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void GiveBackKeptBlocks() { GiveBackKept(); }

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
        const int written = std::snprintf(output->temporary, sizeof output->temporary, "%s%d.%u.tmp",
                                          prefix, static_cast<int>(getpid()), ++outputSerial);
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
    if (!output->named && output->folder >= 0) output->named = CopyStageTo(output, output->folder, prefix);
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
    for (ssize_t at = 0; ok && at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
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
        for (ssize_t at = 0; ok && at < ownLength; at += static_cast<ssize_t>(std::strlen(own + at)) + 1) {
            bool shared = false;
            for (ssize_t k = 0; !shared && k < length; k += static_cast<ssize_t>(std::strlen(names + k)) + 1)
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
                placed = renameat(output->folder, output->temporary, output->folder, output->name) == 0;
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

bool ReadPiecesAt(FILE* file, uint64_t offset, const ReadPiece* pieces, size_t count,
                  uint64_t* got) {
    *got = 0;
    const int descriptor = fileno(file);
    if (descriptor < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    constexpr size_t kBatch = 1024;  // IOV_MAX of Linux and the BSDs
    iovec parts[kBatch];
    uint8_t scratch[256];  // pieces to step over all land here
    size_t next = 0;       // the first piece not yet wholly in `parts`
    size_t into = 0;       // bytes of it that are
    for (;;) {
        size_t used = 0;
        while (used < kBatch && next < count) {
            const size_t left = pieces[next].count - into;
            const bool skip = pieces[next].bytes == nullptr;
            const size_t take = skip ? std::min(left, sizeof scratch) : left;
            parts[used].iov_base = skip ? scratch : static_cast<uint8_t*>(pieces[next].bytes) + into;
            parts[used].iov_len = take;
            used += take != 0 ? 1 : 0;
            into += take;
            if (into == pieces[next].count) {
                ++next;
                into = 0;
            }
        }
        if (used == 0) return true;
        size_t first = 0;
        while (first < used) {
            const ssize_t read = preadv(descriptor, parts + first, static_cast<int>(used - first),
                                        static_cast<off_t>(offset));
            if (read < 0 && errno == EINTR) continue;
            // The end of the file, or a failure: the caller finds the bytes short.
            if (read <= 0) return true;
            offset += static_cast<uint64_t>(read);
            *got += static_cast<uint64_t>(read);
            size_t left = static_cast<size_t>(read);
            while (first < used && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (left != 0) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
    }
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
    constexpr size_t kNameRoom = 270;
    size_t length = std::strlen(name);
    if (length > kNameRoom) length = kNameRoom;
#ifdef __linux__
    // The C library keeps a named semaphore as the file /dev/shm/sem.NAME,
    // a sem_t at its start. Anyone may make a file of that name, so the one
    // honoured must be this user's own: it is opened here, without following
    // a link, checked and mapped as sem_open would map it. Nearly every poll
    // finds none, which costs one failed open.
    static const char kDirectory[] = "/dev/shm/sem.";
    char file[sizeof kDirectory + kNameRoom];
    std::memcpy(file, kDirectory, sizeof kDirectory - 1);
    std::memcpy(file + sizeof kDirectory - 1, name, length);
    file[sizeof kDirectory - 1 + length] = '\0';
    const int fd = open(file, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info;
    void* mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        static_cast<uint64_t>(info.st_size) >= sizeof(sem_t))
        mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    return reinterpret_cast<CancelEvent*>(mapped);
#else
    // POSIX names a semaphore with a leading slash.
    char posixName[kNameRoom + 2];
    posixName[0] = '/';
    std::memcpy(posixName + 1, name, length);
    posixName[length + 1] = '\0';
    sem_t* semaphore = sem_open(posixName, 0);
    if (semaphore == SEM_FAILED) return nullptr;
    return reinterpret_cast<CancelEvent*>(semaphore);
#endif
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
#ifdef __linux__
    munmap(event, sizeof(sem_t));
#else
    sem_close(SemaphoreOf(event));
#endif
}

// The poll of the cancel event. Nearly every poll of a run finds no event,
// and a lookup costs a failed open of its name. On Linux the folder where
// the event lives is watched instead: its notices (a file created, removed,
// renamed, changed in size, owner or mode) are what can make a lookup find
// another answer, so while the last lookup found none and no notice has
// arrived since, a poll answers at once. An event that exists is looked at
// by every poll: a post to it changes no file.
//
// Best, the watch's readiness is asked of the kernel as a request in a
// completion ring shared with it: a completion that has not arrived is read
// in memory. The kernel posts it on behalf of the thread that made the
// request, when that thread next passes through the kernel, and where it
// can, raises a flag in the ring at once, in the call that made the change;
// so only that thread trusts the ring. Every other thread, and every
// process where the ring cannot be had, counts the pending notices (one
// system call). With no
// watch at all, every poll looks.
//
// Locked: everything that changes the state; a poll that answers at once
// takes no lock, reading the state between two reads of a sequence count
// that the locked part makes odd while it works.
namespace {

#ifdef __linux__

constexpr char kEventFolder[] = "/dev/shm";
constexpr uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;
constexpr uint64_t kPollRequest = 0x6f6b7570;  // our only request's tag

#ifdef OKU_HAVE_IO_URING
// A ring of one entry: room for the one request there ever is.
struct Ring {
    int fd;
    void* rings;  // the submission and completion rings, mapped once
    size_t ringsBytes;
    io_uring_sqe* entries;
    size_t entriesBytes;
    uint32_t* submitTail;
    const uint32_t* submitMask;
    uint32_t* submitArray;
    const uint32_t* submitFlags;  // kCompletionDue: a completion waits to be posted
    uint32_t* doneHead;
    const uint32_t* doneTail;
    const uint32_t* doneMask;
    const io_uring_cqe* done;
    bool armed;       // the request waits in the kernel
    uint32_t owner;   // the thread that made it
};

#if defined(IORING_SETUP_COOP_TASKRUN) && defined(IORING_SETUP_TASKRUN_FLAG) && \
    defined(IORING_SQ_TASKRUN)
// The thread that made the request is not interrupted to post it; the flag
// tells that it is due.
constexpr uint32_t kDueFlagSetup = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
constexpr uint32_t kCompletionDue = IORING_SQ_TASKRUN;
#else
constexpr uint32_t kDueFlagSetup = 0;
constexpr uint32_t kCompletionDue = 0;
#endif

bool SetUpRing(Ring* ring) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    params.flags = kDueFlagSetup;
    long fd = syscall(__NR_io_uring_setup, 1u, &params);
    if (fd < 0 && errno == EINVAL && kDueFlagSetup != 0) {
        // A kernel without the flag posts completions by interrupting the
        // thread instead.
        std::memset(&params, 0, sizeof params);
        fd = syscall(__NR_io_uring_setup, 1u, &params);
    }
    if (fd < 0) return false;
    ring->fd = static_cast<int>(fd);
    const size_t submitBytes = params.sq_off.array + params.sq_entries * sizeof(uint32_t);
    const size_t doneBytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    // Kernels before the single mapping get two at one offset each; one
    // mapping of the larger size serves both where it is offered.
    const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    ring->ringsBytes = single ? std::max(submitBytes, doneBytes) : submitBytes;
    void* rings = mmap(nullptr, ring->ringsBytes, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_POPULATE, ring->fd, IORING_OFF_SQ_RING);
    void* done = rings;
    if (rings != MAP_FAILED && !single) {
        done = mmap(nullptr, doneBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                    ring->fd, IORING_OFF_CQ_RING);
        // The second mapping is found again from the first at release.
        if (done != MAP_FAILED && done != static_cast<uint8_t*>(rings) + ring->ringsBytes) {
            munmap(done, doneBytes);
            done = MAP_FAILED;
        }
        if (done != MAP_FAILED) ring->ringsBytes += doneBytes;
    }
    ring->entriesBytes = params.sq_entries * sizeof(io_uring_sqe);
    void* entries = mmap(nullptr, ring->entriesBytes, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_POPULATE, ring->fd, IORING_OFF_SQES);
    if (rings == MAP_FAILED || done == MAP_FAILED || entries == MAP_FAILED) {
        if (rings != MAP_FAILED) munmap(rings, ring->ringsBytes);
        if (entries != MAP_FAILED) munmap(entries, ring->entriesBytes);
        close(ring->fd);
        return false;
    }
    uint8_t* submit = static_cast<uint8_t*>(rings);
    uint8_t* completion = static_cast<uint8_t*>(done);
    ring->rings = rings;
    ring->entries = static_cast<io_uring_sqe*>(entries);
    ring->submitTail = reinterpret_cast<uint32_t*>(submit + params.sq_off.tail);
    ring->submitMask = reinterpret_cast<const uint32_t*>(submit + params.sq_off.ring_mask);
    ring->submitArray = reinterpret_cast<uint32_t*>(submit + params.sq_off.array);
    ring->submitFlags = reinterpret_cast<const uint32_t*>(submit + params.sq_off.flags);
    ring->doneHead = reinterpret_cast<uint32_t*>(completion + params.cq_off.head);
    ring->doneTail = reinterpret_cast<const uint32_t*>(completion + params.cq_off.tail);
    ring->doneMask = reinterpret_cast<const uint32_t*>(completion + params.cq_off.ring_mask);
    ring->done = reinterpret_cast<const io_uring_cqe*>(completion + params.cq_off.cqes);
    ring->armed = false;
    ring->owner = 0;
    return true;
}

void ReleaseRing(Ring* ring) {
    munmap(ring->rings, ring->ringsBytes);
    munmap(ring->entries, ring->entriesBytes);
    close(ring->fd);
}

uint32_t LoadShared(const uint32_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void StoreShared(uint32_t* at, uint32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

// Takes every completion; false when the request failed for good (not
// merely cancelled because the thread that made it ended).
bool TakeCompletions(Ring* ring) {
    bool usable = true;
    uint32_t head = *ring->doneHead;
    const uint32_t tail = LoadShared(ring->doneTail);
    for (; head != tail; ++head) {
        const io_uring_cqe& entry = ring->done[head & *ring->doneMask];
        if (entry.user_data != kPollRequest) continue;
        ring->armed = false;
        if (entry.res < 0 && entry.res != -ECANCELED) usable = false;
    }
    StoreShared(ring->doneHead, head);
    return usable;
}

// Asks to be told when the watch has a notice; false when the kernel
// refuses the request.
bool Arm(Ring* ring, int queue, uint32_t thread) {
    const uint32_t tail = *ring->submitTail;
    const uint32_t slot = tail & *ring->submitMask;
    io_uring_sqe* entry = &ring->entries[slot];
    std::memset(entry, 0, sizeof *entry);
    entry->opcode = IORING_OP_POLL_ADD;
    entry->fd = queue;
    entry->poll32_events = POLLIN;
    entry->user_data = kPollRequest;
    ring->submitArray[slot] = slot;
    StoreShared(ring->submitTail, tail + 1);
    long taken;
    do {
        taken = syscall(__NR_io_uring_enter, ring->fd, 1u, 0u, 0u, nullptr, size_t{0});
    } while (taken < 0 && errno == EINTR);
    if (taken != 1) return false;
    ring->armed = true;
    ring->owner = thread;
    return true;
}
#endif  // OKU_HAVE_IO_URING

struct Watch {
    pthread_mutex_t lock;
    // Read by polls without the lock.
    std::atomic<uint64_t> sequence;        // odd while the locked part works
    std::atomic<bool> absent;              // the last lookup found no event, with a watch on
    std::atomic<int> queue;                // the notice queue, or -1
    std::atomic<const uint32_t*> ringTail;  // where completions are counted; null: no ring in use
    std::atomic<const uint32_t*> ringFlags;  // where a completion due shows
    std::atomic<uint32_t> ringOwner;       // the only thread that may trust the ring
    std::atomic<uint32_t> ringSeen;        // completions counted when the request was made
    std::atomic<int> builtFor;             // the seam's setting the state was made for
    std::atomic<int> inUse;                // a CancelWatch
    // Under the lock only.
    bool opened;        // set up (or tried) in this process
    bool ringUsable;
#ifdef OKU_HAVE_IO_URING
    Ring ring;
#endif
    char name[300];     // the event's name; empty until made in this process
};

Watch watch = {PTHREAD_MUTEX_INITIALIZER, {0}, {false}, {-1}, {nullptr}, {nullptr}, {0}, {0}, {0},
               {static_cast<int>(CancelWatch::Lookup)}, false, false,
#ifdef OKU_HAVE_IO_URING
               {},
#endif
               {}};

std::atomic<uint32_t> lastThreadToken{0};

uint32_t ThisThread() {
    static thread_local uint32_t token = 0;
    if (token == 0) {
        do token = ++lastThreadToken;
        while (token == 0);
    }
    return token;
}

// Every store of the state that polls read without the lock is a release,
// and every load of it an acquire, so that a poll that saw any part of a
// change sees the count made odd before it.
void BeginChange() { watch.sequence.fetch_add(1, std::memory_order_acq_rel); }

void EndChange() { watch.sequence.fetch_add(1, std::memory_order_release); }

// Forgets what this process had, where it is no longer valid (the child of
// a fork shares the parent's watch and ring, whose notices are the
// parent's), and gives it back. Within a change.
void DropWatch() {
    watch.absent.store(false, std::memory_order_release);
    watch.ringTail.store(nullptr, std::memory_order_release);
    const int queue = watch.queue.exchange(-1, std::memory_order_acq_rel);
    if (watch.opened) {
#ifdef OKU_HAVE_IO_URING
        if (watch.ringUsable) ReleaseRing(&watch.ring);
#endif
        if (queue >= 0) close(queue);
    }
    watch.opened = false;
    watch.ringUsable = false;
    watch.name[0] = '\0';
}

void BeforeFork() { pthread_mutex_lock(&watch.lock); }
void AfterForkInParent() { pthread_mutex_unlock(&watch.lock); }
void AfterForkInChild() {
    BeginChange();
    DropWatch();
    EndChange();
    pthread_mutex_unlock(&watch.lock);
}

struct WatchRelease {
    ~WatchRelease() {
        pthread_mutex_lock(&watch.lock);
        BeginChange();
        DropWatch();
        EndChange();
        pthread_mutex_unlock(&watch.lock);
    }
} watchRelease;

void OpenWatch() {
    static pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;
    pthread_once(&forkHandlers, [] { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
    watch.opened = true;
    const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0) return;
    if (inotify_add_watch(queue, kEventFolder, kFolderChanges) < 0) {
        close(queue);
        return;
    }
    watch.queue.store(queue, std::memory_order_release);
#ifdef OKU_HAVE_IO_URING
    watch.ringUsable = SetUpRing(&watch.ring);
#endif
}

// Reads every pending notice; false when the watch is gone and cannot be
// put back (the folder was removed or unmounted).
bool DrainNotices(int queue) {
    alignas(inotify_event) char notices[4096];
    bool lost = false;
    for (;;) {
        const ssize_t got = read(queue, notices, sizeof notices);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const inotify_event* notice = reinterpret_cast<const inotify_event*>(notices + at);
            if ((notice->mask & IN_IGNORED) != 0) lost = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
        }
    }
    return !lost || inotify_add_watch(queue, kEventFolder, kFolderChanges) >= 0;
}

// Brings the watch up to date before a lookup, so that whatever changes
// after the lookup shows; the way of watching it settled on.
CancelWatch Refresh() {
    const int most = static_cast<int>(platformSeam.cancelWatchAtMost);
    watch.builtFor.store(most, std::memory_order_release);
    if (!watch.opened) OpenWatch();
    const int queue = watch.queue.load(std::memory_order_acquire);
    if (queue < 0 || most >= static_cast<int>(CancelWatch::Lookup)) return CancelWatch::Lookup;
    // The notices first: the read's return from the kernel posts any
    // completion due, which is then taken.
    if (!DrainNotices(queue)) {
        DropWatch();
        watch.opened = true;  // not tried again in this process
        return CancelWatch::Lookup;
    }
#ifdef OKU_HAVE_IO_URING
    if (watch.ringUsable && !TakeCompletions(&watch.ring)) watch.ringUsable = false;
    if (watch.ringUsable && most == static_cast<int>(CancelWatch::Ring)) {
        // Made after the notices were read, or it would answer at once.
        if (!watch.ring.armed && !Arm(&watch.ring, queue, ThisThread())) watch.ringUsable = false;
        if (watch.ringUsable) {
            watch.ringTail.store(watch.ring.doneTail, std::memory_order_release);
            watch.ringFlags.store(watch.ring.submitFlags, std::memory_order_release);
            watch.ringOwner.store(watch.ring.owner, std::memory_order_release);
            watch.ringSeen.store(*watch.ring.doneHead, std::memory_order_release);
            return CancelWatch::Ring;
        }
    }
#endif
    return CancelWatch::Queue;
}

// True when the state says, and still says after the reading, that nothing
// can have changed since the last lookup found no event.
bool KnownAbsent() {
    if (static_cast<int>(platformSeam.cancelWatchAtMost) !=
        watch.builtFor.load(std::memory_order_acquire))
        return false;
    const uint64_t before = watch.sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0 || !watch.absent.load(std::memory_order_acquire)) return false;
    bool unchanged;
    const uint32_t* tail = watch.ringTail.load(std::memory_order_acquire);
    if (tail != nullptr && watch.ringOwner.load(std::memory_order_acquire) == ThisThread()) {
        unchanged = __atomic_load_n(tail, __ATOMIC_ACQUIRE) ==
                        watch.ringSeen.load(std::memory_order_acquire) &&
                    (__atomic_load_n(watch.ringFlags.load(std::memory_order_acquire),
                                     __ATOMIC_ACQUIRE) & kCompletionDue) == 0;
    } else {
        int pending = 0;
        unchanged = ioctl(watch.queue.load(std::memory_order_acquire), FIONREAD, &pending) == 0 &&
                    pending == 0;
    }
    return unchanged && watch.sequence.load(std::memory_order_acquire) == before;
}

#else  // not Linux: no watch

bool KnownAbsent() { return false; }

#endif

}  // namespace

bool PollCancelEvent(const char* prefix, unsigned milliseconds) {
    if (KnownAbsent()) return false;
    CancelEvent* event = nullptr;
#ifdef __linux__
    pthread_mutex_lock(&watch.lock);
    BeginChange();
    const CancelWatch way = Refresh();
    if (watch.name[0] == '\0')
        std::snprintf(watch.name, sizeof watch.name, "%s%d", prefix, CurrentProcessId());
    ++platformSeam.cancelLookups;
    event = OpenCancelEvent(watch.name);
    watch.absent.store(event == nullptr && way != CancelWatch::Lookup, std::memory_order_release);
    if (way != CancelWatch::Ring) watch.ringTail.store(nullptr, std::memory_order_release);
    watch.inUse.store(static_cast<int>(way), std::memory_order_release);
    EndChange();
    pthread_mutex_unlock(&watch.lock);
#else
    char name[300];
    std::snprintf(name, sizeof name, "%s%d", prefix, CurrentProcessId());
    ++platformSeam.cancelLookups;
    event = OpenCancelEvent(name);
#endif
    return TakeCancelSignal(event, milliseconds);
}

CancelWatch CancelWatchInUse() {
#ifdef __linux__
    return static_cast<CancelWatch>(watch.inUse.load(std::memory_order_acquire));
#else
    return CancelWatch::Lookup;
#endif
}
