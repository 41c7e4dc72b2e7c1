// Inside the memory room: the kept block's policy (memory_kept.cpp) and the
// few primitives each system supplies for it (memory_posix.cpp,
// memory_win32.cpp). Nothing outside platform/memory_* includes this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace memory_system {

// Which blocks are large: taken straight from the system, and kept when
// freed. On both systems the first touch of fresh pages is most of what a
// large read costs, and a kept block is zeroed again for a fraction of it.
#if defined(_WIN32)
// Under Wine a 6000 x 4000 24-bit read takes 59 ms with fresh pages each
// time, 21 ms with the kept block; middling images too, as the heap hands
// out blocks of them as fresh pages each time (1000 x 1000 reads: 24-bit
// 2.5 ms so, 1.0 ms kept; 8-bit 0.82 ms, 0.53 ms kept).
constexpr size_t kLargeFrom = size_t{256} << 10;
// A block is committed whole and cannot grow in place, so only a request it
// holds whole can take it.
constexpr bool kKeptGrows = false;
#else
// Below this the heap hands blocks back warm anyway; from it on a block is
// mapped (or, in the sanitizer build, a checked heap block) so that it can
// be kept, grown and given back whole. The costs of its pages are told at
// the top of memory_posix.cpp.
constexpr size_t kLargeFrom = size_t{4} << 20;
// A kept block can grow: new zero-filled pages behind it (mremap, realloc).
constexpr bool kKeptGrows = true;
#endif

// Supplied by each system. A large block comes from NewLarge, zero-filled,
// with LargeBytes telling what it holds from its address on.
void* NewLarge(size_t size);
void GiveBackLarge(void* block);
size_t LargeBytes(void* block);
// The block made ready for `size` bytes: its old bytes stay, bytes it gains
// are zero. Null when it cannot be, and then it has been given back.
void* RefitLarge(void* block, size_t size);
// False when most of the block was never touched: keeping it would save
// nothing, and zeroing it for reuse would only bring its pages in.
bool MostlyResident(void* block);
// A block while it is kept, and again as it is handed out (the sanitizer
// build hides it from every access meanwhile).
void HideKept(void* block);

// The one lock of the kept block; every wait below is made holding it.
void LockKept();
void UnlockKept();
// Waits, the lock let go meanwhile, until NowMs() reaches `dueMs` or
// WakeKept() is called; it may also come back early.
void WaitKept(int64_t dueMs);
void WakeKept();
// A steady clock in milliseconds.
int64_t NowMs();
// Starts a thread that runs RunReaper(); false when none can start. Once
// StopKeeping() has begun, none may start.
bool StartReaper();
// Waits for the last reaper started to end, if the system must (POSIX: the
// code it runs is unloaded next). Windows needs not: the reaper holds a
// reference to the module.
void JoinReaper();

// Supplied by memory_kept.cpp, the policy.
// A large block for `size` bytes: the kept one when it serves, else new.
void* ObtainLarge(size_t size, bool zeroed);
// A large block freed: kept, or given back.
void ReleaseLarge(void* block);
// Gives back the kept block; true when there was one.
bool GiveBackKept();
// `obtain(size, zeroed)`, and where it fails, again once the kept block was
// given back: nothing kept may make a request fail that would succeed
// without it, and in a 32-bit process address space is scarce.
void* ObtainLeavingRoom(void* (*obtain)(size_t, bool), size_t size, bool zeroed);
// The reaper's body: gives the kept block back once it stood unused kKeptFor.
void RunReaper();
// True once unloading began: no reaper may start then.
bool KeepingStopped();
// The reaper is gone without having ended (a child of fork has none). Call
// holding the lock.
void ForgetReaper();

// True when the test seam refuses this request (counted as a request).
bool SeamRefusesAllocation(size_t size);

}  // namespace memory_system
