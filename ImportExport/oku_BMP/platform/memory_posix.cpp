// POSIX memory blocks: small ones on the heap, whole images mapped from
// the system, and the system's side of the kept block (memory_kept.cpp):
// its lock, the reaper thread and what a fork does to them.
#include "platform/memory_system.h"
#include "platform/platform.h"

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

// Every block starts with this record, just in front of the address handed
// out, so that one release serves heap and mapped blocks alike.
struct BlockHeader {
    size_t bytes;     // a mapped block: the mapping's length; a heap block: its size
    uint32_t offset;  // from the start of the allocation to the block
    uint32_t mapped;  // 1 for a large block: mapped, or in the sanitizer build one that may be kept
};
constexpr size_t kHeapOffset = 16;
static_assert(sizeof(BlockHeader) <= kHeapOffset, "the header fits in front of a heap block");

// A block from the heap with its header in front; `mapped` marks a large one.
void* NewHeapBlock(size_t size, bool zeroed, uint32_t mapped) {
    if (size > SIZE_MAX - kHeapOffset) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(zeroed ? std::calloc(size + kHeapOffset, 1)
                                                 : std::malloc(size + kHeapOffset));
    if (base == nullptr) return nullptr;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(base + kHeapOffset - sizeof(BlockHeader));
    header->bytes = size;
    header->offset = kHeapOffset;
    header->mapped = mapped;
    return base + kHeapOffset;
}

using memory_system::kLargeFrom;

}  // namespace

namespace memory_system {

#if defined(__linux__) && !defined(OKU_CHECKED_HEAP)
namespace {
// Large blocks (whole images) are mapped straight from the system. Mapped
// memory is zero-filled.
//
// The first touch of fresh memory is most of the time a large decode takes,
// and its cost depends on where the pages come from. 2 MiB huge pages cost
// one fault per 2 MiB instead of 512, but only when the system has a warm
// one to hand: one that has stood free may have been handed back by a
// virtual machine to its host, or must first be gathered from small ones,
// and then it costs far more than the small pages it spans. Which one comes
// is chance, also right after this process gave pages back (on one machine
// a 72 MiB block: 4 ms warm against 110-210 ms cold, small pages about 40
// ms either way; on another 2 to 62 ms in six fresh processes, small pages
// 26 ms every time; an 18 MiB block after small pages went back 2 or 35
// ms, small pages 9 ms). So large blocks take small pages, always; what
// makes reads fast is that the last large block freed is kept, warm, for
// the next one to take: zeroing it again costs a fraction of any fault.
size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// BlockHeader::mapped of a mapped block whose pages nothing has asked for.
constexpr uint32_t kMappedFresh = 2;

BlockHeader* MappedHeader(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

// Small pages for the whole mapping, also where the system would back
// memory with huge pages unasked. One advice for all of it, so that it
// stays one piece that can grow in place.
void AdvisePages(void* mapping, size_t bytes) {
#if defined(MADV_NOHUGEPAGE)
    madvise(mapping, bytes, MADV_NOHUGEPAGE);
#else
    (void)mapping;
    (void)bytes;
#endif
}
}  // namespace

void GiveBackLarge(void* block) {
    BlockHeader* header = MappedHeader(block);
    munmap(static_cast<uint8_t*>(block) - header->offset, header->bytes);
}

// The block starts a page into its mapping, with its header at the end of
// that first page.
void* NewLarge(size_t size) {
    const size_t page = PageSize();
    if (size > SIZE_MAX - 2 * page) return nullptr;
    const size_t total = page + (size + page - 1) / page * page;  // the header's page and the block
    void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    AdvisePages(raw, total);
    uint8_t* block = static_cast<uint8_t*>(raw) + page;
    BlockHeader* header = MappedHeader(block);
    header->bytes = total;
    header->offset = static_cast<uint32_t>(page);
    header->mapped = kMappedFresh;
    return block;
}

// Fresh pages asked for in one call (on one machine an 18 MiB block: 4.6-5.0
// ms against 5.6-7.7 touched page by page; a 24-bit 3000 x 2000 read into a
// fresh block 7 ms against 11).
void BringIn(void* block, size_t size) {
    BlockHeader* header = MappedHeader(block);
    if (header->mapped != kMappedFresh) return;
    header->mapped = 1;
#if defined(MADV_POPULATE_WRITE)
    constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    constexpr int kPopulateWrite = 23;  // Linux 5.14 on; older ones refuse it, and pages fault
#endif
    const size_t page = PageSize();
    const size_t bytes = std::min((size + page - 1) / page * page, LargeBytes(block));
    madvise(block, bytes, kPopulateWrite);
}

size_t LargeBytes(void* block) { return MappedHeader(block)->bytes - MappedHeader(block)->offset; }

// Its tail given back, or new zero-filled pages added behind it (the
// mapping may move).
void* RefitLarge(void* block, size_t size) {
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
    header->mapped = 1;  // a block kept for reuse has been written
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

// Judged by three stretches of the block.
bool MostlyResident(void* block) {
    constexpr size_t kProbePages = 64;
    const size_t page = PageSize();
    const size_t pages = LargeBytes(block) / page;  // at least kLargeFrom's worth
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

#else
// The sanitizer build keeps large blocks on the heap, where every access is
// checked, and keeps the last one freed as the mapped build does; while it
// is kept all of it is poisoned, and once handed out again what lies beyond
// the size asked for, so that a use after the free or past the end is
// reported as it would be for a block the heap had freed. (A system without
// mremap keeps its heap blocks so too.)
#if !defined(OKU_CHECKED_HEAP)
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif
namespace {
BlockHeader* LargeHeader(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}
}  // namespace

void* NewLarge(size_t size) { return NewHeapBlock(size, true, 1); }

size_t LargeBytes(void* block) { return LargeHeader(block)->bytes; }

void GiveBackLarge(void* block) {
    ASAN_UNPOISON_MEMORY_REGION(block, LargeBytes(block));
    std::free(static_cast<uint8_t*>(block) - kHeapOffset);
}

// `size` bytes open to use, the rest poisoned; or the heap block grown, its
// new bytes zeroed as the mapped build's are.
void* RefitLarge(void* block, size_t size) {
    const size_t held = LargeBytes(block);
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

void HideKept(void* block) { ASAN_POISON_MEMORY_REGION(block, LargeBytes(block)); }

// Heap blocks fault as they are written.
void BringIn(void*, size_t) {}
#endif

// The kept block's lock and its reaper. Order: reaperLock before keptLock.
// The reaper takes only keptLock, so a thread that holds reaperLock may wait
// for it to end.
namespace {
constexpr size_t kReaperStack = size_t{64} << 10;

pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t keptWake;  // on CLOCK_MONOTONIC
pthread_mutex_t reaperLock = PTHREAD_MUTEX_INITIALIZER;
pthread_t reaper;             // under reaperLock
bool reaperJoinable = false;  // under reaperLock

void* Reap(void*) {
    RunReaper();
    return nullptr;
}

void InitWake() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&keptWake, &attributes);
    pthread_condattr_destroy(&attributes);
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
void AfterForkInChild() {
    ForgetReaper();
    reaperJoinable = false;
    InitWake();
    AfterForkInParent();
}

struct KeptSetUp {
    KeptSetUp() {
        InitWake();
        pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }
} keptSetUp;
}  // namespace

void LockKept() { pthread_mutex_lock(&keptLock); }
void UnlockKept() { pthread_mutex_unlock(&keptLock); }
void WakeKept() { pthread_cond_broadcast(&keptWake); }

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void WaitKept(int64_t dueMs) {
    const timespec at = {static_cast<time_t>(dueMs / 1000),
                         static_cast<long>(dueMs % 1000 * 1000000)};
    pthread_cond_timedwait(&keptWake, &keptLock, &at);
}

// Once the last reaper has ended.
bool StartReaper() {
    pthread_mutex_lock(&reaperLock);
    if (reaperJoinable) pthread_join(reaper, nullptr);
    reaperJoinable = false;
    pthread_attr_t attributes;
    bool started = false;
    // Unloading began since the block was kept: no thread may start now.
    if (!KeepingStopped() && pthread_attr_init(&attributes) == 0) {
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
    return started;
}

void JoinReaper() {
    pthread_mutex_lock(&reaperLock);
    if (reaperJoinable) pthread_join(reaper, nullptr);
    reaperJoinable = false;
    pthread_mutex_unlock(&reaperLock);
}

}  // namespace memory_system

namespace {

const BlockHeader* HeaderOf(const void* block) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const uint8_t*>(block) -
                                                sizeof(BlockHeader));
}

void* ObtainOnce(size_t size, bool zeroed) {
    if (size >= kLargeFrom) return memory_system::ObtainLarge(size, zeroed);
    return NewHeapBlock(size, zeroed, 0);
}

void* ObtainBlock(size_t size, bool zeroed) {
    return memory_system::ObtainLeavingRoom(&ObtainOnce, size, zeroed);
}

void ReleaseBlock(void* block) {
    const BlockHeader* header = HeaderOf(block);
    uint8_t* base = static_cast<uint8_t*>(block) - header->offset;
    if (header->mapped != 0) {
        memory_system::ReleaseLarge(block);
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

bool Keepable(size_t size) { return size >= kSpareFrom && size < kLargeFrom; }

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
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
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
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
    // A block the decoder fills whole is not zeroed first: zeroing it costs
    // as much again as writing it once the caches hold none of it.
    void* block = ObtainBlock(size, !fillsEveryByte);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WillFillBlock(void* block, size_t size) {
    if (block != nullptr && HeaderOf(block)->mapped != 0) memory_system::BringIn(block, size);
}

void GiveBackKeptBlocks() { memory_system::GiveBackKept(); }

void* WorkAlloc(size_t size) {
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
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
