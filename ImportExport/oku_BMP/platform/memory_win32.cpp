// Windows memory blocks: small ones from GlobalAlloc, whole images reserved
// and committed from the system, and the last large block freed kept warm
// for the next request until the process has stood idle for a few seconds,
// as on POSIX.
#include "platform/platform.h"

#include <windows.h>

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
// out, so that one release serves both kinds.
struct BlockHeader {
    size_t bytes;    // a large block: what it holds from its address on; a small one: its size
    uint32_t large;  // 1: committed from the system
    uint32_t pad;
};
constexpr size_t kSmallOffset = 16;
// A large block starts a cache line into its pages, its header just before.
constexpr size_t kLargeOffset = 64;
static_assert(sizeof(BlockHeader) <= kSmallOffset, "the header fits in front of a block");

BlockHeader* HeaderOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

// Whole images come from the system, zero-filled, and the last one freed is
// kept: under Wine the first touch of fresh pages is most of a large read
// (a 6000 x 4000 24-bit read: 59 ms with fresh pages each time, 21 ms with
// the kept block). Middling images too: the heap hands out blocks of them
// as fresh pages each time (1000 x 1000 reads: 24-bit 2.5 ms so, 1.0 ms
// kept; 8-bit 0.82 ms, 0.53 ms kept).
constexpr size_t kLargeFrom = size_t{256} << 10;
// A kept block beyond this is given back at once; one kept is given back
// once the process has stood idle for kKeptFor (the figures of POSIX).
constexpr size_t kKeptAtMost = size_t{1} << 30;
constexpr ULONGLONG kKeptForMs = 5000;

void* NewLarge(size_t size) {
    if (size > SIZE_MAX - kLargeOffset - 65536) return nullptr;
    uint8_t* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size + kLargeOffset, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr) return nullptr;
    uint8_t* block = base + kLargeOffset;
    HeaderOf(block)->bytes = size;
    HeaderOf(block)->large = 1;
    return block;
}

void GiveBackLarge(void* block) {
    VirtualFree(static_cast<uint8_t*>(block) - kLargeOffset, 0, MEM_RELEASE);
}

// The kept block and its reaper. The reaper is a thread that exists only
// while a block is kept; it holds a reference to this module, so that the
// module cannot be unloaded while it runs, and drops it as it ends: no code
// of the module runs after an unload.
SRWLOCK keptLock = SRWLOCK_INIT;
void* keptBlock = nullptr;    // under keptLock
ULONGLONG keptSince = 0;      // under keptLock
bool reaperRunning = false;   // under keptLock
HANDLE keptWake = nullptr;    // under keptLock: wakes the reaper to look again

void* TakeKeptBlock() {
    AcquireSRWLockExclusive(&keptLock);
    void* block = keptBlock;
    keptBlock = nullptr;
    ReleaseSRWLockExclusive(&keptLock);
    return block;
}

void GiveBackKept() {
    void* block = TakeKeptBlock();
    if (block != nullptr) GiveBackLarge(block);
}

DWORD WINAPI Reap(LPVOID module) {
    AcquireSRWLockExclusive(&keptLock);
    for (;;) {
        if (keptBlock == nullptr) break;
        const ULONGLONG idle = GetTickCount64() - keptSince;
        if (idle >= kKeptForMs) {
            void* stale = keptBlock;
            keptBlock = nullptr;
            ReleaseSRWLockExclusive(&keptLock);
            GiveBackLarge(stale);
            AcquireSRWLockExclusive(&keptLock);
            continue;
        }
        const HANDLE wake = keptWake;
        ReleaseSRWLockExclusive(&keptLock);
        WaitForSingleObject(wake, static_cast<DWORD>(kKeptForMs - idle));
        AcquireSRWLockExclusive(&keptLock);
    }
    reaperRunning = false;
    ReleaseSRWLockExclusive(&keptLock);
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}

// Starts the reaper for a block just kept; where none can start, the block
// is given back at once.
void StartReaper() {
    HMODULE module = nullptr;
    HANDLE thread = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&Reap), &module)) {
        thread = CreateThread(nullptr, 64 << 10, &Reap, module,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) FreeLibrary(module);
    }
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    AcquireSRWLockExclusive(&keptLock);
    reaperRunning = false;
    ReleaseSRWLockExclusive(&keptLock);
    GiveBackKept();
}

// Only a block of about the size asked for is taken (as on POSIX), and only
// one that holds it whole.
bool KeptServes(size_t kept, size_t size) {
    return kept >= size && kept - kept / 4 <= size;
}

void* TakeKept(size_t size, bool zeroed) {
    AcquireSRWLockExclusive(&keptLock);
    void* block = keptBlock;
    if (block != nullptr && KeptServes(HeaderOf(block)->bytes, size))
        keptBlock = nullptr;
    else
        block = nullptr;
    ReleaseSRWLockExclusive(&keptLock);
    if (block != nullptr && zeroed) std::memset(block, 0, size);
    return block;
}

void ReleaseLarge(void* block) {
    if (HeaderOf(block)->bytes > kKeptAtMost) {
        GiveBackLarge(block);
        return;
    }
    AcquireSRWLockExclusive(&keptLock);
    if (keptWake == nullptr) keptWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    void* before = nullptr;
    bool start = false;
    if (keptWake == nullptr) {
        before = block;
    } else {
        before = keptBlock;
        keptBlock = block;
        keptSince = GetTickCount64();
        start = !reaperRunning;
        reaperRunning = true;
    }
    ReleaseSRWLockExclusive(&keptLock);
    if (before != nullptr) GiveBackLarge(before);
    if (start) StartReaper();
}

// At unload no reaper runs (it holds the module); nothing stays kept.
struct KeptRelease {
    ~KeptRelease() {
        GiveBackKept();
        if (keptWake != nullptr) CloseHandle(keptWake);
        keptWake = nullptr;
    }
} keptRelease;

void* ObtainOnce(size_t size, bool zeroed) {
    if (size >= kLargeFrom) {
        void* block = TakeKept(size, zeroed);
        return block != nullptr ? block : NewLarge(size);
    }
    if (size > SIZE_MAX - kSmallOffset) return nullptr;
    const UINT flags = zeroed ? GMEM_FIXED | GMEM_ZEROINIT : GMEM_FIXED;
    uint8_t* base = static_cast<uint8_t*>(GlobalAlloc(flags, size + kSmallOffset));
    if (base == nullptr) return nullptr;
    uint8_t* block = base + kSmallOffset;
    HeaderOf(block)->bytes = size;
    HeaderOf(block)->large = 0;
    return block;
}

// In a 32-bit process address space is scarce: where a request fails, the
// kept block is given back and the request made again, so that keeping one
// never makes a read fail that would succeed without it.
void* ObtainBlock(size_t size, bool zeroed) {
    void* block = ObtainOnce(size, zeroed);
    if (block != nullptr) return block;
    void* kept = TakeKeptBlock();
    if (kept == nullptr) return nullptr;
    GiveBackLarge(kept);
    return ObtainOnce(size, zeroed);
}

void ReleaseBlock(void* block) {
    if (HeaderOf(block)->large != 0)
        ReleaseLarge(block);
    else
        GlobalFree(static_cast<uint8_t*>(block) - kSmallOffset);
}

}  // namespace

void* ZeroAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = ObtainBlock(size, true);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void* PixelAlloc(size_t size, bool fillsEveryByte) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = ObtainBlock(size, !fillsEveryByte);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    ReleaseBlock(block);
}

void GiveBackKeptBlocks() { GiveBackKept(); }

void* WorkAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {  // as in ObtainBlock
        void* kept = TakeKeptBlock();
        if (kept != nullptr) {
            GiveBackLarge(kept);
            block = std::malloc(size == 0 ? 1 : size);
        }
    }
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}
