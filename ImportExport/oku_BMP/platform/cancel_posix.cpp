// POSIX cancel event and its poll. The event is a named semaphore: the
// host creates it with value 0 and posts it to ask for a cancel; a poll
// consumes the post and drains any others (the reset).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    pthread_once(&forkHandlers,
                 [] { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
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
