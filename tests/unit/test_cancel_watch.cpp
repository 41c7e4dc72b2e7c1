// The cancel poll that watches the event's folder instead of looking the
// event up: whichever way it watches, no cancel is missed, whoever asks for
// it, and the child of a fork watches for itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <semaphore.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "bridge/progress.h"
#include "platform/platform.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr int kTries = 2000;

std::string EventName(pid_t pid) { return "/VELLOMAR_CANCELED_EVENT_" + std::to_string(pid); }

// What a host does to ask: make the event if there is none, and post it.
bool AskToCancel(pid_t pid) {
    sem_t* event = sem_open(EventName(pid).c_str(), O_CREAT, 0600, 0);
    if (event == SEM_FAILED) return false;
    const bool posted = sem_post(event) == 0;
    sem_close(event);
    return posted;
}

void RemoveEvent(pid_t pid) { sem_unlink(EventName(pid).c_str()); }

const char* NameOf(CancelWatch watch) {
    switch (watch) {
        case CancelWatch::Ring: return "Ring";
        case CancelWatch::Queue: return "Queue";
        default: return "Lookup";
    }
}

class CancelWatchWays : public testing::TestWithParam<CancelWatch> {
protected:
    void SetUp() override {
        RemoveEvent(getpid());
        platformSeam.cancelWatchAtMost = GetParam();
        platformSeam.watchFromFirstPoll = true;
        EXPECT_FALSE(IsCancelRequested());
        // Where the system lacks a way, the next one serves; say so.
        if (CancelWatchInUse() != GetParam())
            std::printf("note: watching by %s, not %s, here\n", NameOf(CancelWatchInUse()),
                        NameOf(GetParam()));
    }
    void TearDown() override {
        RemoveEvent(getpid());
        platformSeam.cancelWatchAtMost = CancelWatch::Ring;
        platformSeam.watchFromFirstPoll = false;
    }
};

TEST_P(CancelWatchWays, PollsWithNothingChangedLookNothingUp) {
    const uint64_t before = platformSeam.cancelLookups;
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(IsCancelRequested());
    const uint64_t lookups = platformSeam.cancelLookups - before;
    if (CancelWatchInUse() == CancelWatch::Lookup)
        EXPECT_EQ(lookups, 1000u);
    else  // other processes' files in the folder may make a few look
        EXPECT_LT(lookups, 100u);
}

// Others' files coming and going beside the event: their notices name
// them, so a watch reads them and looks nothing up.
TEST_P(CancelWatchWays, OthersFilesInTheFolderCauseNoLookups) {
    const std::string other = "/oku_other_" + std::to_string(getpid());
    const uint64_t before = platformSeam.cancelLookups;
    for (int i = 0; i < 200; ++i) {
        sem_t* semaphore = sem_open(other.c_str(), O_CREAT, 0600, 0);
        ASSERT_NE(semaphore, SEM_FAILED);
        sem_close(semaphore);
        ASSERT_FALSE(IsCancelRequested());
        sem_unlink(other.c_str());
        ASSERT_FALSE(IsCancelRequested());
    }
    const uint64_t lookups = platformSeam.cancelLookups - before;
    if (CancelWatchInUse() == CancelWatch::Lookup)
        EXPECT_EQ(lookups, 400u);
    else  // a notice queue that overflowed makes one look
        EXPECT_LT(lookups, 10u);
}

// A file of the event's name that is not honoured yet (too short to hold a
// semaphore) and then grows into one changes no entry of the folder: polls
// keep looking while it exists.
TEST_P(CancelWatchWays, AFileOfTheNameThatGrowsIntoAnEventIsSeen) {
    const std::string file = "/dev/shm/sem" + EventName(getpid()).replace(0, 1, ".");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsCancelRequested());
    EXPECT_FALSE(IsCancelRequested());
    ASSERT_EQ(ftruncate(fd, sizeof(sem_t)), 0);  // zero-filled: a semaphore of value 0
    void* mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(sem_post(static_cast<sem_t*>(mapped)), 0);
    munmap(mapped, sizeof(sem_t));
    EXPECT_TRUE(IsCancelRequested());
    EXPECT_FALSE(IsCancelRequested());
}

// A cancel asked for from CallBack, in the polling thread, is seen at the
// next poll; after the event is removed polls answer no again.
TEST_P(CancelWatchWays, NoCancelFromThisThreadIsMissed) {
    int missed = 0, spurious = 0;
    for (int t = 0; t < kTries; ++t) {
        if (IsCancelRequested()) ++spurious;
        ASSERT_TRUE(AskToCancel(getpid()));
        if (!IsCancelRequested()) ++missed;
        RemoveEvent(getpid());
        if (IsCancelRequested()) ++spurious;
    }
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(spurious, 0);
}

// One asked for by another thread or process is seen at the first poll that
// starts after the request was made, and consumed by one poll.
struct Handshake {
    std::atomic<int> go{0};    // the try the asker may make
    std::atomic<int> made{0};  // the last try it made
};

int PollUntilSeen(Handshake* shake, int t) {
    shake->go.store(t, std::memory_order_release);
    // Valgrind runs one thread at a time and lets one that never enters the
    // kernel starve the others; there the polls give way.
    const bool giveWay = RUNNING_ON_VALGRIND != 0;
    for (;;) {
        if (giveWay) std::this_thread::yield();
        const bool made = shake->made.load(std::memory_order_acquire) == t;
        if (IsCancelRequested()) return 0;
        if (made) {
            // Missed: consume it, so that the next try starts clean.
            while (!IsCancelRequested())
                if (giveWay) std::this_thread::yield();
            return 1;
        }
    }
}

void AskOnEachTry(Handshake* shake, pid_t pid) {
    for (int t = 1; t <= kTries; ++t) {
        while (shake->go.load(std::memory_order_acquire) != t) std::this_thread::yield();
        AskToCancel(pid);
        shake->made.store(t, std::memory_order_release);
    }
}

TEST_P(CancelWatchWays, NoCancelFromAnotherThreadIsMissed) {
    Handshake shake;
    std::thread asker(&AskOnEachTry, &shake, getpid());
    int missed = 0;
    for (int t = 1; t <= kTries; ++t) {
        missed += PollUntilSeen(&shake, t);
        RemoveEvent(getpid());
        if (IsCancelRequested()) ++missed;  // consumed already: never a second yes
    }
    asker.join();
    EXPECT_EQ(missed, 0);
}

TEST_P(CancelWatchWays, NoCancelFromAnotherProcessIsMissed) {
    void* shared = mmap(nullptr, sizeof(Handshake), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Handshake* shake = new (shared) Handshake;
    const pid_t self = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AskOnEachTry(shake, self);
        _exit(0);
    }
    int missed = 0;
    for (int t = 1; t <= kTries; ++t) {
        missed += PollUntilSeen(shake, t);
        RemoveEvent(self);
        if (IsCancelRequested()) ++missed;
    }
    int status = 0;
    waitpid(child, &status, 0);
    munmap(shared, sizeof(Handshake));
    EXPECT_EQ(missed, 0);
}

// The child shares the parent's watch unless it drops it: it would read the
// parent's notices (and take them from it) as its own.
TEST_P(CancelWatchWays, AChildOfForkWatchesForItselfAndLeavesTheParentsNotices) {
    ASSERT_TRUE(AskToCancel(getpid()));  // the parent's request, not yet polled
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        if (IsCancelRequested()) failures |= 1;  // its own event does not exist
        if (!AskToCancel(getpid()) || !IsCancelRequested()) failures |= 2;
        RemoveEvent(getpid());
        if (IsCancelRequested()) failures |= 4;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(IsCancelRequested()) << "the parent's request is still seen";
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelWatchWays,
                         testing::Values(CancelWatch::Ring, CancelWatch::Queue, CancelWatch::Lookup),
                         [](const testing::TestParamInfo<CancelWatch>& way) {
                             return std::string(NameOf(way.param));
                         });

// A process that reads an image or two only looks the event up: its first
// polls set up no watch, and see a cancel all the same. A child of fork
// starts as a new process does; the parent's state stays its own.
TEST(CancelWatchStart, TheFirstPollsLookAndLaterOnesWatch) {
    RemoveEvent(getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platformSeam.watchFromFirstPoll = false;
        int failures = 0;
        if (IsCancelRequested()) failures |= 1;
        if (CancelWatchInUse() != CancelWatch::Lookup) failures |= 2;
        if (!AskToCancel(getpid()) || !IsCancelRequested()) failures |= 4;
        RemoveEvent(getpid());
        for (int i = 0; i < 100; ++i)
            if (IsCancelRequested()) failures |= 8;
        // Where the system gives no watch, every poll keeps looking.
        if (CancelWatchInUse() == CancelWatch::Lookup) failures |= 16;
        if (!AskToCancel(getpid()) || !IsCancelRequested()) failures |= 32;
        RemoveEvent(getpid());
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int failures = WEXITSTATUS(status);
    EXPECT_EQ(failures & ~16, 0);
    if ((failures & 16) != 0) std::printf("note: no watch here, every poll looks\n");
}

// Where a container's filter refuses the ring, or the watch too, the poll
// falls back by itself and still sees every cancel. Each case runs in a
// child, whose filter goes with it.
TEST(CancelWatchFallback, RefusedSystemCallsLeadToTheNextWay) {
    struct Case {
        bool refuseWatch;
        CancelWatch expected;
    };
    for (const Case c : {Case{false, CancelWatch::Queue}, Case{true, CancelWatch::Lookup}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const unsigned watchCall = c.refuseWatch ? __NR_inotify_init1 : ~0u;
            sock_filter rules[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, watchCall, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(99);
            platformSeam.watchFromFirstPoll = true;
            int failures = 0;
            if (IsCancelRequested()) failures |= 1;
            if (CancelWatchInUse() != c.expected) failures |= 2;
            for (int t = 0; t < 100; ++t) {
                if (!AskToCancel(getpid()) || !IsCancelRequested()) failures |= 4;
                RemoveEvent(getpid());
                if (IsCancelRequested()) failures |= 8;
            }
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "refusing the watch too: " << c.refuseWatch;
    }
}

}  // namespace
