// The last large block freed, kept warm for the next request of about its
// size until the process has stood idle for a few seconds: the policy, the
// same on both systems, over the primitives of memory_system.h.
#include "platform/memory_system.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace memory_system {
namespace {

// A kept block beyond this is given back at once. One kept stays kept for
// kKeptForMs after the last release that kept it: a reaper thread waits out
// that time and gives it back, so that a host that has gone idle holds no
// more than its images, whether or not it calls in again. The thread
// exists only while a block is kept, and the time is long enough that a
// script reading one image every few seconds still finds it warm (Linux, a
// 24-bit 6000 x 4000 read 3 s after the last: about 14 ms with it, 80 ms
// without).
constexpr size_t kKeptAtMost = size_t{1} << 30;
constexpr int64_t kKeptForMs = 5000;

void* keptBlock = nullptr;   // under the lock
int64_t keptSince = 0;       // under the lock: when it was kept, by NowMs()
bool reaperRunning = false;  // under the lock: a reaper watches the kept block
bool stopping = false;       // under the lock: unloading, no block is kept

// Only a block of about the size asked for is taken: a much smaller request
// is often one that is never touched (the packed rows of a file expanded
// into another block), and the kept block then serves the next one. A
// block that can grow serves one up to a third larger than it.
bool KeptServes(size_t kept, size_t size) {
    const bool holds = kKeptGrows ? kept / 3 * 4 >= size : kept >= size;
    return holds && kept - kept / 4 <= size;
}

// At unload no reaper may outlive the code it runs, and nothing stays kept.
struct KeptRelease {
    ~KeptRelease() {
        LockKept();
        stopping = true;
        WakeKept();
        UnlockKept();
        JoinReaper();
        GiveBackKept();
    }
} keptRelease;

}  // namespace

bool SeamRefusesAllocation(size_t size) {
    ++platformSeam.allocCalls;
    if (platformSeam.allocLimit != 0 && size > platformSeam.allocLimit) return true;
    return platformSeam.failAllocAt != 0 && platformSeam.allocCalls == platformSeam.failAllocAt;
}

void* ObtainLarge(size_t size, bool zeroed) {
    LockKept();
    void* block = keptBlock;
    if (block != nullptr && KeptServes(LargeBytes(block), size))
        keptBlock = nullptr;
    else
        block = nullptr;
    UnlockKept();
    if (block == nullptr) return NewLarge(size);
    // Its old bytes, as far as they are asked for; those a grown block
    // gained are new.
    const size_t held = LargeBytes(block);
    block = RefitLarge(block, size);
    if (block == nullptr) return NewLarge(size);
    if (zeroed) std::memset(block, 0, std::min(held, size));
    return block;
}

void ReleaseLarge(void* block) {
    if (LargeBytes(block) > kKeptAtMost || !MostlyResident(block)) {
        GiveBackLarge(block);
        return;
    }
    HideKept(block);
    LockKept();
    void* before = block;
    bool start = false;
    if (!stopping) {
        before = keptBlock;
        keptBlock = block;
        keptSince = NowMs();
        start = !reaperRunning;
        reaperRunning = true;
    }
    UnlockKept();
    if (before != nullptr) GiveBackLarge(before);
    // Where no reaper can start, nothing may stay kept.
    if (start && !StartReaper()) {
        LockKept();
        reaperRunning = false;
        UnlockKept();
        GiveBackKept();
    }
}

bool GiveBackKept() {
    LockKept();
    void* block = keptBlock;
    keptBlock = nullptr;
    UnlockKept();
    if (block == nullptr) return false;
    GiveBackLarge(block);
    return true;
}

void* ObtainLeavingRoom(void* (*obtain)(size_t, bool), size_t size, bool zeroed) {
    void* block = obtain(size, zeroed);
    if (block == nullptr && GiveBackKept()) block = obtain(size, zeroed);
    return block;
}

void RunReaper() {
    void* stale = nullptr;
    LockKept();
    while (!stopping && keptBlock != nullptr) {
        // Kept again meanwhile: its time starts over.
        const int64_t due = keptSince + kKeptForMs;
        if (NowMs() >= due) {
            stale = keptBlock;
            keptBlock = nullptr;
            break;
        }
        WaitKept(due);
    }
    reaperRunning = false;
    UnlockKept();
    if (stale != nullptr) GiveBackLarge(stale);
}

bool KeepingStopped() {
    LockKept();
    const bool stopped = stopping;
    UnlockKept();
    return stopped;
}

void ForgetReaper() { reaperRunning = false; }

}  // namespace memory_system
