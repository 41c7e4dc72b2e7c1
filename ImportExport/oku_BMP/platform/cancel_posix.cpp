// POSIX cancel event and its poll. The event is a named semaphore: the
// host creates it with value 0 and posts it to ask for a cancel; a poll
// consumes the post and drains any others (the reset).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#if defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter) && \
    defined(__NR_io_uring_register) && __has_include(<linux/io_uring.h>)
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

namespace {

// The event `name`, or null; `present` tells whether a file of its name
// exists, honoured or not.
CancelEvent* OpenEvent(const char* name, bool* present) {
    *present = false;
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
    if (fd < 0) {
        *present = errno != ENOENT;
        return nullptr;
    }
    *present = true;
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
    *present = semaphore != SEM_FAILED || errno != ENOENT;
    if (semaphore == SEM_FAILED) return nullptr;
    return reinterpret_cast<CancelEvent*>(semaphore);
#endif
}

}  // namespace

CancelEvent* OpenCancelEvent(const char* name) {
    bool present = false;
    return OpenEvent(name, &present);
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
// the event lives is watched instead (after the first few polls), and its
// notices are read for the one
// that names the event's file (created, removed or renamed): only such a
// notice can make a lookup that found no file find another answer,
// so while the last lookup found none and no notice has named the file
// since, a poll answers without looking. Other processes' files in the
// folder cost reading their notices, never a lookup. An event that exists
// is looked at by every poll: a post to it changes no file.
//
// The notices are read through an io_uring ring, which holds the watch as
// its registered file; the plug-in keeps no descriptor of the watch
// itself. The thread that last asked the ring to report new notices reads
// the answer in memory: the kernel raises a flag in the ring in the very
// call that queued the notice, and posts the completion when that thread
// next enters the kernel. Every other thread reads the notices (one system
// call). Dropping a watch waits for the kernel to retire its marks (a grace
// period, milliseconds on a busy machine): the ring's end hands that to a
// kernel worker, so neither unloading nor exit waits for it, where a
// descriptor of the watch closed by the process would. Where io_uring is
// refused, a plain descriptor of the watch is read at each poll; with no
// watch at all, every poll looks.
//
// Locked: everything that changes the state; a poll that answers at once
// takes no lock, reading the state between two reads of a sequence count
// that the locked part makes odd while it works. The ring's memory stays
// mapped while the plug-in is loaded (a lost watch leaves it unused): a
// poll never reads memory another thread may give back.
namespace {

#ifdef __linux__

constexpr char kEventFolder[] = "/dev/shm";
constexpr char kEventFilePrefix[] = "sem.";  // the C library's file for a named semaphore
// Whether a file of the event's name exists: a file that exists and is not
// honoured (another user's, too short) keeps every poll looking, so that
// changes of size, owner or mode need no notice.
constexpr uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After these the folder is no longer watched where the event is made.
constexpr uint32_t kWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Polls that look the event up before the folder is watched. Watching
// costs once what many lookups cost (setting up the watch and its ring:
// 57-104 us, a lookup 2.3 us), and a process that reads one or two images
// polls a few dozen times at most.
constexpr unsigned kLookupsBeforeWatching = 24;
// One read takes whole notices; one that leaves less room than the largest
// notice may have left some behind.
constexpr size_t kNoticeRoom = 4096;
constexpr size_t kLargestNotice = sizeof(inotify_event) + NAME_MAX + 1;

struct Notices {
    bool named;  // a notice may concern the event's file: look it up
    bool lost;   // the watch has ended
};

void Sift(const char* bytes, ssize_t got, const char* file, Notices* out) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const inotify_event* notice = reinterpret_cast<const inotify_event*>(bytes + at);
        if ((notice->mask & kWatchLost) != 0)
            out->lost = true;
        else if ((notice->mask & IN_Q_OVERFLOW) != 0 || notice->len == 0 ||
                 std::strcmp(notice->name, file) == 0)
            out->named = true;  // lost notices, or the folder itself: anything may have changed
        at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
    }
}

bool MayHoldMore(ssize_t got) {
    return got > static_cast<ssize_t>(kNoticeRoom - kLargestNotice);
}

#ifdef OKU_HAVE_IO_URING
// One request at a time; the completions of requests replaced may wait
// beside its own.
constexpr unsigned kSubmitEntries = 1;
constexpr unsigned kDoneEntries = 8;

struct Ring {
    int fd;  // -1: none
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
    uint64_t liveTag;  // the poll request waiting in the kernel; 0: none
    uint64_t lastTag;
    uint32_t owner;    // the thread that made it
    bool pollUsable;   // false once a poll request failed for good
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

void ReleaseRing(Ring* ring) {
    munmap(ring->rings, ring->ringsBytes);
    munmap(ring->entries, ring->entriesBytes);
    close(ring->fd);
    ring->fd = -1;
}

// A ring whose one registered file is the watch `queue`.
bool SetUpRing(Ring* ring, int queue) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    params.flags = kDueFlagSetup | IORING_SETUP_CQSIZE;
    params.cq_entries = kDoneEntries;
    long fd = syscall(__NR_io_uring_setup, kSubmitEntries, &params);
    if (fd < 0 && errno == EINVAL && kDueFlagSetup != 0) {
        // A kernel without the flag posts completions by interrupting the
        // thread instead.
        std::memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = kDoneEntries;
        fd = syscall(__NR_io_uring_setup, kSubmitEntries, &params);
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
        ring->fd = -1;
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
    ring->liveTag = 0;
    ring->lastTag = 0;
    ring->owner = 0;
    ring->pollUsable = true;
    int files[1] = {queue};
    if (syscall(__NR_io_uring_register, ring->fd, IORING_REGISTER_FILES, files, 1u) != 0) {
        ReleaseRing(ring);
        return false;
    }
    return true;
}

uint32_t LoadShared(const uint32_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
void StoreShared(uint32_t* at, uint32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }

bool CompletionDue(const Ring& ring) {
    return (LoadShared(ring.submitFlags) & kCompletionDue) != 0;
}

// Takes every completion: the end of the poll request waiting, or of one
// replaced.
void TakeCompletions(Ring* ring) {
    uint32_t head = *ring->doneHead;
    const uint32_t tail = LoadShared(ring->doneTail);
    for (; head != tail; ++head) {
        const io_uring_cqe& entry = ring->done[head & *ring->doneMask];
        if (entry.user_data == ring->liveTag) {
            ring->liveTag = 0;
            // Cancelled merely because the thread that made it ended.
            if (entry.res < 0 && entry.res != -ECANCELED) ring->pollUsable = false;
        }
    }
    StoreShared(ring->doneHead, head);
}

// Asks to be told of the next notice, by a completion that shows in
// memory; false when the kernel refuses the request.
bool Arm(Ring* ring, uint32_t thread) {
    const uint32_t tail = *ring->submitTail;
    const uint32_t slot = tail & *ring->submitMask;
    io_uring_sqe* entry = &ring->entries[slot];
    std::memset(entry, 0, sizeof *entry);
    entry->opcode = IORING_OP_POLL_ADD;
    entry->flags = IOSQE_FIXED_FILE;
    entry->fd = 0;  // the watch, the ring's one registered file
    entry->poll32_events = POLLIN;
    const uint64_t tag = ++ring->lastTag;
    entry->user_data = tag;
    ring->submitArray[slot] = slot;
    StoreShared(ring->submitTail, tail + 1);
    long taken;
    do {
        taken = syscall(__NR_io_uring_enter, ring->fd, 1u, 0u, 0u, nullptr, size_t{0});
    } while (taken < 0 && errno == EINTR);
    if (taken != 1) return false;
    ring->liveTag = tag;
    ring->owner = thread;
    return true;
}
#endif  // OKU_HAVE_IO_URING

struct Watch {
    pthread_mutex_t lock;
    // Read by polls without the lock.
    std::atomic<uint64_t> sequence;          // odd while the locked part works
    std::atomic<bool> absent;                // the last lookup found no event, and no notice named it since
    std::atomic<const uint32_t*> ringTail;   // where completions are counted; null: not in use
    std::atomic<const uint32_t*> ringFlags;  // where a completion due shows
    std::atomic<uint32_t> ringOwner;         // the only thread that may trust the ring
    std::atomic<uint32_t> ringSeen;          // completions counted when the request was made
    std::atomic<int> ringReaders;            // polls that may be reading the ring now
    std::atomic<int> builtFor;               // the seam's setting the state was made for
    std::atomic<int> inUse;                  // a CancelWatch
    // Under the lock only.
    bool opened;    // set up (or tried) in this process
    unsigned lookupsUnwatched;  // polls that looked before the watch was set up
    bool watching;  // notices arrive
    int queue;      // the watch's descriptor, notices read from it; -1
#ifdef OKU_HAVE_IO_URING
    Ring ring;      // fd -1: none; it holds the watch too, as its registered file
#endif
    char name[300];  // the event's name; empty until made in this process
    char file[310];  // its file's name in the folder, as notices name it
};

Watch watch = {PTHREAD_MUTEX_INITIALIZER, {0}, {false}, {nullptr}, {nullptr}, {0}, {0}, {0},
               {static_cast<int>(CancelWatch::Lookup)}, {static_cast<int>(CancelWatch::Lookup)},
               false, 0, false, -1,
#ifdef OKU_HAVE_IO_URING
               {-1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, 0, 0, 0, false},
#endif
               {}, {}};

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

// Stops polls from trusting the watch. Within a change.
void Distrust() {
    watch.absent.store(false, std::memory_order_release);
    watch.ringTail.store(nullptr, std::memory_order_seq_cst);
}

// Gives back what this process had; `mayUnmap` when no poll can be reading
// the ring. Within a change. The watch's descriptor goes first: while the
// ring still holds the watch that close is not the last, and the ring's
// end is a kernel worker's.
void ReleaseWatch(bool mayUnmap) {
    Distrust();
    if (watch.queue >= 0) close(watch.queue);
    watch.queue = -1;
#ifdef OKU_HAVE_IO_URING
    if (watch.ring.fd >= 0) {
        if (mayUnmap) {
            ReleaseRing(&watch.ring);
        } else {
            close(watch.ring.fd);
            watch.ring.fd = -1;
        }
    }
#endif
    watch.watching = false;
}

// The child of a fork shares the parent's watch and ring, whose notices
// are the parent's: it forgets them and sets up its own. It has one
// thread, so nothing reads the ring.
void BeforeFork() { pthread_mutex_lock(&watch.lock); }
void AfterForkInParent() { pthread_mutex_unlock(&watch.lock); }
void AfterForkInChild() {
    BeginChange();
    ReleaseWatch(true);
    watch.opened = false;
    watch.lookupsUnwatched = 0;
    watch.name[0] = '\0';
    EndChange();
    pthread_mutex_unlock(&watch.lock);
}

// At unloading, and at exit, where another thread may still be polling:
// the ring's memory goes only when no poll reads it (otherwise the system
// takes it back with the process).
struct WatchRelease {
    ~WatchRelease() {
        pthread_mutex_lock(&watch.lock);
        BeginChange();
        Distrust();
        ReleaseWatch(watch.ringReaders.load(std::memory_order_seq_cst) == 0);
        watch.opened = true;  // a poll from now on looks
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
    watch.watching = true;
    watch.queue = queue;
#ifdef OKU_HAVE_IO_URING
    SetUpRing(&watch.ring, queue);
#endif
}

// Reads every notice waiting; false when the watch cannot be read.
bool ReadNotices(Notices* notices) {
    alignas(inotify_event) char bytes[kNoticeRoom];
    for (;;) {
        const ssize_t got = read(watch.queue, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN;
        Sift(bytes, got, watch.file, notices);
        if (!MayHoldMore(got)) return true;
    }
}

// Reads the notices before a lookup, so that whatever changes after the
// lookup shows; the way of watching it settled on, and in `named` whether
// the notices say the event may have changed.
CancelWatch Refresh(bool* named) {
    const int most = static_cast<int>(platformSeam.cancelWatchAtMost);
    watch.builtFor.store(most, std::memory_order_release);
    watch.ringTail.store(nullptr, std::memory_order_seq_cst);
    if (!watch.opened) {
        if (!platformSeam.watchFromFirstPoll && watch.lookupsUnwatched < kLookupsBeforeWatching) {
            ++watch.lookupsUnwatched;
            return CancelWatch::Lookup;
        }
        OpenWatch();
    }
    if (!watch.watching || most >= static_cast<int>(CancelWatch::Lookup))
        return CancelWatch::Lookup;
    // The notices first: the read's return from the kernel posts any
    // completion due to this thread.
    Notices notices = {false, false};
    if (!ReadNotices(&notices) || notices.lost) {
        // Not watched again in this process; the ring stays mapped.
        watch.watching = false;
        return CancelWatch::Lookup;
    }
    *named = notices.named;
#ifdef OKU_HAVE_IO_URING
    Ring& ring = watch.ring;
    if (ring.fd >= 0 && ring.pollUsable && most == static_cast<int>(CancelWatch::Ring)) {
        TakeCompletions(&ring);
        // A completion still due while this thread's request waits is
        // that request's: it has answered, and is made again.
        const bool answered =
            ring.liveTag == 0 || (ring.owner == ThisThread() && CompletionDue(ring));
        // Made after the notices were read, or it would answer at once.
        if (answered && !Arm(&ring, ThisThread())) ring.pollUsable = false;
        TakeCompletions(&ring);  // one that answered at once
        if (ring.pollUsable && ring.liveTag != 0 && ring.owner == ThisThread()) {
            watch.ringFlags.store(ring.submitFlags, std::memory_order_release);
            watch.ringOwner.store(ring.owner, std::memory_order_release);
            watch.ringSeen.store(*ring.doneHead, std::memory_order_release);
            watch.ringTail.store(ring.doneTail, std::memory_order_seq_cst);
            return CancelWatch::Ring;
        }
    }
#endif
    return CancelWatch::Queue;
}

// True when the state says, and still says after the reading, that nothing
// can have changed since the last lookup found no event: only the thread
// whose request waits in the ring can tell without a system call.
bool KnownAbsent() {
#ifdef OKU_HAVE_IO_URING
    if (static_cast<int>(platformSeam.cancelWatchAtMost) !=
        watch.builtFor.load(std::memory_order_acquire))
        return false;
    const uint64_t before = watch.sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0 || !watch.absent.load(std::memory_order_acquire)) return false;
    if (watch.ringOwner.load(std::memory_order_acquire) != ThisThread()) return false;
    // Counted before the ring's address is read, so that a release that
    // made the address null after it sees this poll and leaves the memory.
    watch.ringReaders.fetch_add(1, std::memory_order_seq_cst);
    bool unchanged = false;
    const uint32_t* tail = watch.ringTail.load(std::memory_order_seq_cst);
    if (tail != nullptr) {
        unchanged = __atomic_load_n(tail, __ATOMIC_ACQUIRE) ==
                        watch.ringSeen.load(std::memory_order_acquire) &&
                    (__atomic_load_n(watch.ringFlags.load(std::memory_order_acquire),
                                     __ATOMIC_ACQUIRE) & kCompletionDue) == 0;
    }
    watch.ringReaders.fetch_sub(1, std::memory_order_release);
    return unchanged && watch.sequence.load(std::memory_order_acquire) == before;
#else
    return false;  // every poll reads the notices
#endif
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
    if (watch.name[0] == '\0') {
        std::snprintf(watch.name, sizeof watch.name, "%s%d", prefix, CurrentProcessId());
        std::snprintf(watch.file, sizeof watch.file, "%s%s", kEventFilePrefix, watch.name);
    }
    bool named = false;
    const CancelWatch way = Refresh(&named);
    if (way == CancelWatch::Lookup || named || !watch.absent.load(std::memory_order_relaxed)) {
        ++platformSeam.cancelLookups;
        bool present = false;
        event = OpenEvent(watch.name, &present);
        watch.absent.store(!present && way != CancelWatch::Lookup, std::memory_order_release);
    }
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
