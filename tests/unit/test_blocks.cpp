// Blocks from the platform layer across the sizes where the allocator
// changes strategy (heap below 4 MiB, mapped above, the last one freed kept).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define OKU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OKU_TEST_ASAN 1
#endif
#endif
#if defined(OKU_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define OKU_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OKU_TEST_TSAN 1
#endif
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr size_t kMiB = size_t{1} << 20;

class BlockSizeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BlockSizeTest, ZeroFilledWritableToTheLastByteAndCounted) {
    const size_t size = GetParam();
    const int64_t live = platformSeam.liveBlocks;
    uint8_t* zeroed = static_cast<uint8_t*>(ZeroAlloc(size));
    uint8_t* work = static_cast<uint8_t*>(WorkAlloc(size));
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(work, nullptr);
    EXPECT_NE(zeroed, work);
    EXPECT_EQ(platformSeam.liveBlocks, live + 2);
    // What both allocators promise: two pointers' worth, so 16 bytes on 64-bit
    // Linux and the 8 that GlobalAlloc gives on 32-bit Windows.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % (2 * sizeof(void*)), 0u);
    size_t nonZero = 0;
    for (size_t i = 0; i < size; i += 4093) nonZero += zeroed[i] != 0;
    if (size != 0) nonZero += zeroed[size - 1] != 0;
    EXPECT_EQ(nonZero, 0u);
    if (size != 0) {
        std::memset(zeroed, 0xA5, size);
        std::memset(work, 0x5A, size);
        EXPECT_EQ(zeroed[size - 1], 0xA5);
        EXPECT_EQ(work[0], 0x5A);
    }
    ZeroFree(zeroed);
    WorkFree(work);
    EXPECT_EQ(platformSeam.liveBlocks, live);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizeTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{4096}, 4 * kMiB - 1,
                                           4 * kMiB, 4 * kMiB + 1, 9 * kMiB + 123));

TEST(Blocks, ReleasedLargeBlocksComeBackZeroed) {
    // A reused mapping or heap area must still be handed out zero-filled.
    for (int round = 0; round < 3; ++round) {
        uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(6 * kMiB));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[3 * kMiB], 0);
        EXPECT_EQ(block[6 * kMiB - 1], 0);
        std::memset(block, 0xFF, 6 * kMiB);
        ZeroFree(block);
    }
}

size_t FirstNonZero(const uint8_t* block, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (block[i] != 0) return i;
    return size;
}

TEST(Blocks, AFreedLargeBlockTakenAgainAtAnySizeIsZeroFilledAndLeavesOthersAlone) {
    // The last large block freed is handed out again, cut or grown to a
    // request of about its size; every byte asked for must be zero, and a
    // block alive beside it must keep its bytes.
    struct Step {
        size_t freed, asked;
    };
    // Cut, the same, grown, cut across a page, too small to serve, cut.
    const Step steps[] = {{8 * kMiB, 7 * kMiB},      {5 * kMiB, 5 * kMiB},
                          {9 * kMiB, 12 * kMiB},     {12 * kMiB, 9 * kMiB + 7},
                          {4 * kMiB + 1, 40 * kMiB}, {40 * kMiB, 31 * kMiB}};
    uint8_t* neighbour = static_cast<uint8_t*>(ZeroAlloc(6 * kMiB));
    ASSERT_NE(neighbour, nullptr);
    std::memset(neighbour, 0x77, 6 * kMiB);
    for (const Step& step : steps) {
        uint8_t* freed = static_cast<uint8_t*>(ZeroAlloc(step.freed));
        ASSERT_NE(freed, nullptr);
        std::memset(freed, 0xEE, step.freed);
        ZeroFree(freed);
        uint8_t* asked = static_cast<uint8_t*>(ZeroAlloc(step.asked));
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(FirstNonZero(asked, step.asked), step.asked)
            << step.freed << " bytes freed, " << step.asked << " asked";
        std::memset(asked, 0x99, step.asked);
        ZeroFree(asked);
        // A work block takes it as it is, and a zero block after it is clean.
        uint8_t* work = static_cast<uint8_t*>(WorkAlloc(step.asked));
        ASSERT_NE(work, nullptr);
        std::memset(work, 0x55, step.asked);
        WorkFree(work);
    }
    uint8_t* last = static_cast<uint8_t*>(ZeroAlloc(40 * kMiB));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(FirstNonZero(last, 40 * kMiB), 40 * kMiB);
    ZeroFree(last);
    size_t changed = 0;
    for (size_t i = 0; i < 6 * kMiB; ++i) changed += neighbour[i] != 0x77;
    EXPECT_EQ(changed, 0u);
    ZeroFree(neighbour);
}

TEST(Blocks, WorkBlocksGivenAgainHoldWhatIsAskedAndZeroBlocksStayZeroed) {
    // A freed work block may be handed out again; each request, smaller or
    // larger than the block before, must get all of its bytes, two blocks
    // alive at once must differ, and a zero-filled block never comes dirty.
    const size_t sizes[] = {64 << 10, kMiB, 200 << 10, 2 * kMiB, (64 << 10) - 1, 4 * kMiB - 1};
    const int64_t live = platformSeam.liveBlocks;
    for (size_t size : sizes) {
        uint8_t* first = static_cast<uint8_t*>(WorkAlloc(size));
        ASSERT_NE(first, nullptr);
        std::memset(first, 0xC3, size);
        WorkFree(first);
        uint8_t* again = static_cast<uint8_t*>(WorkAlloc(size));
        uint8_t* other = static_cast<uint8_t*>(WorkAlloc(size));
        ASSERT_NE(again, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(again, other);
        std::memset(again, 0x11, size);
        std::memset(other, 0x22, size);
        EXPECT_EQ(again[size - 1], 0x11);
        WorkFree(again);
        WorkFree(other);
        uint8_t* zeroed = static_cast<uint8_t*>(ZeroAlloc(size));
        ASSERT_NE(zeroed, nullptr);
        EXPECT_EQ(zeroed[0], 0);
        EXPECT_EQ(zeroed[size / 2], 0);
        EXPECT_EQ(zeroed[size - 1], 0);
        ZeroFree(zeroed);
    }
    EXPECT_EQ(platformSeam.liveBlocks, live);
}

// The block kept after a free is the one a stale pointer still reaches, and
// the one a too-long write would run on into once it is handed out again.
// The sanitizer build keeps it too, poisoned, so that both are reported.
#if defined(OKU_TEST_ASAN)
TEST(Blocks, AKeptBlockIsPoisonedWhileKeptAndBeyondWhatIsAskedOnceTaken) {
    uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(8 * kMiB));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x3C, 8 * kMiB);
    ZeroFree(block);
    EXPECT_TRUE(__asan_address_is_poisoned(block));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 4 * kMiB));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 8 * kMiB - 1));
    // Cut, the same, grown: what is asked for is open, and zeroed; the rest
    // of what the block holds is not.
    const size_t asked[] = {7 * kMiB + 5, 8 * kMiB, 10 * kMiB};
    for (size_t size : asked) {
        uint8_t* again = static_cast<uint8_t*>(ZeroAlloc(size));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(__asan_region_is_poisoned(again, size), nullptr) << size;
        EXPECT_TRUE(__asan_address_is_poisoned(again + size)) << size;
        EXPECT_EQ(FirstNonZero(again, size), size) << size;
        std::memset(again, 0x3C, size);
        ZeroFree(again);
        EXPECT_TRUE(__asan_address_is_poisoned(again)) << size;
    }
    GiveBackKeptBlocks();
}

TEST(BlocksDeathTest, AUseOfAFreedLargeBlockOrPastItsEndIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(8 * kMiB));
            ZeroFree(const_cast<uint8_t*>(block));
            block[kMiB] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            uint8_t* freed = static_cast<uint8_t*>(ZeroAlloc(8 * kMiB));
            ZeroFree(freed);
            volatile uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(7 * kMiB));
            block[7 * kMiB + 16] = 1;
        },
        "use-after-poison");
}
#endif

// With the address space nearly used up, a request that fits only once the
// kept block is gone must still be met. The sanitizers reserve address
// space of their own beyond any limit, and valgrind keeps what is freed.
#if defined(__linux__) && !defined(OKU_TEST_ASAN) && !defined(OKU_TEST_TSAN)
size_t AddressSpaceInUse() {
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The child's exit code: 0 when the request is met.
int RequestWithTheAddressSpaceNearlyUsedUp() {
    uint8_t* kept = static_cast<uint8_t*>(ZeroAlloc(64 * kMiB));
    if (kept == nullptr) return 2;
    std::memset(kept, 0x21, 64 * kMiB);
    ZeroFree(kept);
    const size_t used = AddressSpaceInUse();
    if (used == 0) return 3;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = used + 40 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    // Too much larger than the kept block for it to serve.
    return ZeroAlloc(90 * kMiB) != nullptr ? 0 : 1;
}

TEST(BlocksDeathTest, AKeptBlockIsGivenBackWhenARequestFailsWhileItIsKept) {
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind keeps freed memory";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RequestWithTheAddressSpaceNearlyUsedUp()), ::testing::ExitedWithCode(0),
                "");
}
#endif

TEST(Blocks, NullIsIgnoredByTheReleases) {
    const int64_t live = platformSeam.liveBlocks;
    ZeroFree(nullptr);
    WorkFree(nullptr);
    EXPECT_EQ(platformSeam.liveBlocks, live);
}

}  // namespace
