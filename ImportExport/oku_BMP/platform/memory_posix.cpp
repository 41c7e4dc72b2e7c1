// POSIX memory blocks: small ones on the heap, whole images mapped from
// the system, and the blocks kept warm for the next request until the
// process has stood idle for a few seconds.
#include "platform/platform.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define OKU_CHECKED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OKU_CHECKED_HEAP 1
#endif
#endif
#if defined(OKU_CHECKED_HEAP)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    uint32_t mapped;  // 1 for a large block: mapped, or in the sanitizer build one that may be kept
};
constexpr size_t kHeapOffset = 16;
static_assert(sizeof(BlockHeader) <= kHeapOffset, "the header fits in front of a heap block");

constexpr int64_t kSecond = 1000000000;

[[maybe_unused]] int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * kSecond + now.tv_nsec;
}

#if defined(__linux__) && !defined(OKU_CHECKED_HEAP)
#define OKU_KEEPS_BLOCKS 1
// Large blocks (whole images) are mapped straight from the system. Mapped
// memory is zero-filled.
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
constexpr int64_t kWarmFor = kSecond;  // given-back pages counted as warm

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

std::atomic<int64_t> lastGivenBack{INT64_MIN / 2};

BlockHeader* MappedHeader(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

void GiveBackLarge(void* block) {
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
void* NewLarge(size_t size) {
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

size_t BytesOf(void* block) { return MappedHeader(block)->bytes - MappedHeader(block)->offset; }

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
        GiveBackLarge(block);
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
        GiveBackLarge(block);
        return nullptr;
    }
    block = static_cast<uint8_t*>(moved) + offset;
    MappedHeader(block)->bytes = total;
    return block;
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

void HideKept(void*) {}

#elif defined(OKU_CHECKED_HEAP)
#define OKU_KEEPS_BLOCKS 1
// The sanitizer build keeps large blocks on the heap, where every access is
// checked, and keeps the last one freed as the mapped build does; while it
// is kept all of it is poisoned, and once handed out again what lies beyond
// the size asked for, so that a use after the free or past the end is
// reported as it would be for a block the heap had freed.
constexpr size_t kMappedFrom = size_t{4} << 20;

BlockHeader* LargeHeader(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

void* NewLarge(size_t size) {
    if (size > SIZE_MAX - kHeapOffset) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(std::calloc(size + kHeapOffset, 1));
    if (base == nullptr) return nullptr;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(base + kHeapOffset - sizeof(BlockHeader));
    header->bytes = size;
    header->offset = kHeapOffset;
    header->mapped = 1;
    return base + kHeapOffset;
}

size_t BytesOf(void* block) { return LargeHeader(block)->bytes; }

void GiveBackLarge(void* block) {
    ASAN_UNPOISON_MEMORY_REGION(block, BytesOf(block));
    std::free(static_cast<uint8_t*>(block) - kHeapOffset);
}

// The kept block with `size` bytes open to use: the rest poisoned, or the
// heap block grown (its new bytes zeroed, as the mapped build's are); null
// when it cannot grow, and then it is freed.
void* Refit(void* block, size_t size) {
    const size_t held = BytesOf(block);
    ASAN_UNPOISON_MEMORY_REGION(block, std::min(held, size));
    if (size <= held) {
        ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(block) + size, held - size);
        return block;
    }
    if (size > SIZE_MAX - kHeapOffset) {
        GiveBackLarge(block);
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(std::realloc(static_cast<uint8_t*>(block) - kHeapOffset,
                                                        size + kHeapOffset));
    if (base == nullptr) {
        GiveBackLarge(block);
        return nullptr;
    }
    block = base + kHeapOffset;
    std::memset(static_cast<uint8_t*>(block) + held, 0, size - held);
    LargeHeader(block)->bytes = size;
    return block;
}

bool MostlyResident(void*) { return true; }

void HideKept(void* block) { ASAN_POISON_MEMORY_REGION(block, BytesOf(block)); }
#endif

#if defined(OKU_KEEPS_BLOCKS)
// A kept block beyond this is given back at once. One kept stays kept for
// kKeptFor after the last release that kept it: a reaper thread waits out
// that time and gives it back, so that a host that has gone idle holds no
// more than its images, whether or not it calls in again. The thread
// exists only while a block is kept, and the time is long enough that a
// script reading one image every few seconds still finds it warm (a 24-bit
// 6000 x 4000 read 3 s after the last: about 14 ms with it, 80 ms without).
constexpr size_t kKeptAtMost = size_t{1} << 30;
constexpr int64_t kKeptFor = 5 * kSecond;
constexpr size_t kReaperStack = size_t{64} << 10;

// Order: reaperLock before keptLock. The reaper takes only keptLock, so a
// thread that holds reaperLock may wait for it to end.
pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t reaperLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t keptWake;                // on CLOCK_MONOTONIC; wakes the reaper to stop
std::atomic<void*> keptBlock{nullptr};  // written under keptLock
std::atomic<int64_t> keptSince{0};      // written under keptLock
bool reaperRunning = false;             // under keptLock: a reaper watches the kept block
bool reaperStopping = false;            // under keptLock: unloading, no block is kept
pthread_t reaper;                       // under reaperLock
bool reaperJoinable = false;            // under reaperLock

void* Reap(void*) {
    void* stale = nullptr;
    pthread_mutex_lock(&keptLock);
    while (!reaperStopping && keptBlock.load(std::memory_order_relaxed) != nullptr) {
        const int64_t since = keptSince.load(std::memory_order_relaxed);
        const int64_t due = since + kKeptFor;
        const timespec at = {static_cast<time_t>(due / kSecond), static_cast<long>(due % kSecond)};
        int waited = 0;
        while (waited != ETIMEDOUT && !reaperStopping &&
               keptSince.load(std::memory_order_relaxed) == since)
            waited = pthread_cond_timedwait(&keptWake, &keptLock, &at);
        // Kept again meanwhile: its time starts over.
        if (waited == ETIMEDOUT && !reaperStopping &&
            keptSince.load(std::memory_order_relaxed) == since)
            stale = keptBlock.exchange(nullptr, std::memory_order_relaxed);
        if (stale != nullptr) break;
    }
    reaperRunning = false;
    pthread_mutex_unlock(&keptLock);
    if (stale != nullptr) GiveBackLarge(stale);
    return nullptr;
}

void GiveBackKept() {
    pthread_mutex_lock(&keptLock);
    void* block = keptBlock.exchange(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&keptLock);
    if (block != nullptr) GiveBackLarge(block);
}

// Starts a reaper for the block just kept, once the last one has ended;
// where none can start, the block is given back at once.
void StartReaper() {
    pthread_mutex_lock(&reaperLock);
    if (reaperJoinable) pthread_join(reaper, nullptr);
    reaperJoinable = false;
    // Unloading began since the block was kept: no thread may start now.
    pthread_mutex_lock(&keptLock);
    const bool stopping = reaperStopping;
    pthread_mutex_unlock(&keptLock);
    pthread_attr_t attributes;
    bool started = false;
    if (!stopping && pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes,
                                  std::max(kReaperStack, static_cast<size_t>(PTHREAD_STACK_MIN)));
        // With every signal blocked, the host's signals still reach its own threads.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        started = pthread_create(&reaper, &attributes, &Reap, nullptr) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
    }
    reaperJoinable = started;
    pthread_mutex_unlock(&reaperLock);
    if (started) return;
    pthread_mutex_lock(&keptLock);
    reaperRunning = false;
    pthread_mutex_unlock(&keptLock);
    GiveBackKept();
}

// A child of fork has no reaper; the locks are held across the fork so that
// it inherits them in a consistent state.
void BeforeFork() {
    pthread_mutex_lock(&reaperLock);
    pthread_mutex_lock(&keptLock);
}
void AfterForkInParent() {
    pthread_mutex_unlock(&keptLock);
    pthread_mutex_unlock(&reaperLock);
}
void InitWake() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&keptWake, &attributes);
    pthread_condattr_destroy(&attributes);
}
void AfterForkInChild() {
    reaperRunning = false;
    reaperJoinable = false;
    InitWake();
    AfterForkInParent();
}

// Set up at load; at unload no reaper may outlive the code it runs, and
// nothing stays kept.
struct KeptRelease {
    KeptRelease() {
        InitWake();
        pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }
    ~KeptRelease() {
        pthread_mutex_lock(&keptLock);
        reaperStopping = true;
        pthread_cond_broadcast(&keptWake);
        pthread_mutex_unlock(&keptLock);
        pthread_mutex_lock(&reaperLock);
        if (reaperJoinable) pthread_join(reaper, nullptr);
        reaperJoinable = false;
        pthread_mutex_unlock(&reaperLock);
        GiveBackKept();
    }
} keptRelease;

// Only a block of about the size asked for is taken: a much smaller request
// is often one that is never touched (the packed rows of a file expanded
// into another block), and the kept block then serves the next one.
bool KeptServes(size_t kept, size_t size) {
    return kept / 3 * 4 >= size && kept - kept / 4 <= size;
}

void* TakeKept(size_t size, bool zeroed) {
    pthread_mutex_lock(&keptLock);
    void* block = keptBlock.load(std::memory_order_relaxed);
    if (block != nullptr && KeptServes(BytesOf(block), size))
        keptBlock.store(nullptr, std::memory_order_relaxed);
    else
        block = nullptr;
    pthread_mutex_unlock(&keptLock);
    if (block == nullptr) return nullptr;
    // Its old bytes, as far as they are asked for; those a grown block
    // gained are new.
    const size_t held = BytesOf(block);
    block = Refit(block, size);
    if (block != nullptr && zeroed) std::memset(block, 0, std::min(held, size));
    return block;
}

void* ObtainMapped(size_t size, bool zeroed) {
    void* block = TakeKept(size, zeroed);
    return block != nullptr ? block : NewLarge(size);
}

void ReleaseMapped(void* block) {
    if (BytesOf(block) > kKeptAtMost || !MostlyResident(block)) {
        GiveBackLarge(block);
        return;
    }
    HideKept(block);
    pthread_mutex_lock(&keptLock);
    void* before = nullptr;
    bool start = false;
    if (reaperStopping) {
        before = block;
    } else {
        before = keptBlock.exchange(block, std::memory_order_relaxed);
        keptSince.store(Now(), std::memory_order_relaxed);
        start = !reaperRunning;
        reaperRunning = true;
    }
    pthread_mutex_unlock(&keptLock);
    if (before != nullptr) GiveBackLarge(before);
    if (start) StartReaper();
}
#else
constexpr size_t kMappedFrom = SIZE_MAX;
void* ObtainMapped(size_t, bool) { return nullptr; }
void ReleaseMapped(void*) {}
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
