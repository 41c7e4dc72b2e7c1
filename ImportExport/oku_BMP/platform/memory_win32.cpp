// Windows memory blocks: small ones from GlobalAlloc, whole images reserved
// and committed from the system, and the system's side of the kept block
// (memory_kept.cpp): its lock and the reaper thread.
#include "platform/memory_system.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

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
using memory_system::kLargeFrom;

BlockHeader* HeaderOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - sizeof(BlockHeader));
}

}  // namespace

namespace memory_system {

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

size_t LargeBytes(void* block) { return HeaderOf(block)->bytes; }

// A block holds what it was committed with; one that would have to grow
// is given back (none is asked to: it cannot grow).
void* RefitLarge(void* block, size_t size) {
    if (size <= LargeBytes(block)) return block;
    GiveBackLarge(block);
    return nullptr;
}

bool MostlyResident(void*) { return true; }
void HideKept(void*) {}

// The reaper is a thread that holds a reference to this module, so that the
// module cannot be unloaded while it runs, and drops it as it ends: no code
// of the module runs after an unload, and none need wait for it.
namespace {
SRWLOCK keptLock = SRWLOCK_INIT;
CONDITION_VARIABLE keptWake = CONDITION_VARIABLE_INIT;

DWORD WINAPI Reap(LPVOID module) {
    RunReaper();
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}
}  // namespace

void LockKept() { AcquireSRWLockExclusive(&keptLock); }
void UnlockKept() { ReleaseSRWLockExclusive(&keptLock); }
void WakeKept() { WakeAllConditionVariable(&keptWake); }
int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

void WaitKept(int64_t dueMs) {
    const int64_t now = NowMs();
    if (now >= dueMs) return;
    SleepConditionVariableSRW(&keptWake, &keptLock, static_cast<DWORD>(dueMs - now), 0);
}

bool StartReaper() {
    if (KeepingStopped()) return false;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&Reap), &module))
        return false;
    HANDLE thread =
        CreateThread(nullptr, 64 << 10, &Reap, module, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void JoinReaper() {}

}  // namespace memory_system

namespace {

void* ObtainOnce(size_t size, bool zeroed) {
    if (size >= kLargeFrom) return memory_system::ObtainLarge(size, zeroed);
    if (size > SIZE_MAX - kSmallOffset) return nullptr;
    const UINT flags = zeroed ? GMEM_FIXED | GMEM_ZEROINIT : GMEM_FIXED;
    uint8_t* base = static_cast<uint8_t*>(GlobalAlloc(flags, size + kSmallOffset));
    if (base == nullptr) return nullptr;
    uint8_t* block = base + kSmallOffset;
    HeaderOf(block)->bytes = size;
    HeaderOf(block)->large = 0;
    return block;
}

void* ObtainBlock(size_t size, bool zeroed) {
    return memory_system::ObtainLeavingRoom(&ObtainOnce, size, zeroed);
}

void* NewWorkBlock(size_t size, bool) { return std::malloc(size == 0 ? 1 : size); }

void ReleaseBlock(void* block) {
    if (HeaderOf(block)->large != 0)
        memory_system::ReleaseLarge(block);
    else
        GlobalFree(static_cast<uint8_t*>(block) - kSmallOffset);
}

}  // namespace

void* ZeroAlloc(size_t size) {
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
    void* block = ObtainBlock(size, true);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void* PixelAlloc(size_t size, bool fillsEveryByte) {
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
    void* block = ObtainBlock(size, !fillsEveryByte);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    ReleaseBlock(block);
}

// Windows offers no call that brings fresh pages in for writing at once:
// they fault as they are written.
void WillFillBlock(void*, size_t) {}

void GiveBackKeptBlocks() { memory_system::GiveBackKept(); }

void* WorkAlloc(size_t size) {
    if (memory_system::SeamRefusesAllocation(size)) return nullptr;
    void* block = memory_system::ObtainLeavingRoom(&NewWorkBlock, size, false);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}
