// POSIX implementation of the platform layer. The cancel event is a named
// semaphore: the host creates it with value 0 and posts it to ask for a
// cancel; a poll consumes the post and drains any others (the reset).
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

PlatformSeam platformSeam = {};

namespace {

bool SeamRefusesAllocation() {
    ++platformSeam.allocCalls;
    return platformSeam.failAllocAt != 0 && platformSeam.allocCalls == platformSeam.failAllocAt;
}

}  // namespace

void* ZeroAlloc(size_t size) {
    if (SeamRefusesAllocation()) return nullptr;
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}

void* WorkAlloc(size_t size) {
    if (SeamRefusesAllocation()) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}

FILE* OpenFileUtf8(const char* path, const char* mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return platformSeam.openFile(path, mode);
    return std::fopen(path, mode);
}

bool SeekFileTo(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool RemoveFileUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return unlink(path) == 0 || errno == ENOENT;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

struct CancelEvent {
    sem_t* semaphore;
};

CancelEvent* OpenCancelEvent(const char* name) {
    // POSIX names a semaphore with a leading slash.
    char posixName[272];
    posixName[0] = '/';
    std::strncpy(posixName + 1, name, sizeof posixName - 2);
    posixName[sizeof posixName - 1] = '\0';
    sem_t* semaphore = sem_open(posixName, 0);
    if (semaphore == SEM_FAILED) return nullptr;
    CancelEvent* event = static_cast<CancelEvent*>(std::malloc(sizeof(CancelEvent)));
    if (event == nullptr) {
        sem_close(semaphore);
        return nullptr;
    }
    event->semaphore = semaphore;
    return event;
}

WaitResult WaitCancelEvent(CancelEvent* event, unsigned milliseconds) {
    if (sem_trywait(event->semaphore) == 0) return WaitResult::Signalled;
    timespec deadline;
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return WaitResult::Failed;
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(event->semaphore, &deadline) != 0) {
        if (errno == EINTR) continue;
        return errno == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
    }
    return WaitResult::Signalled;
}

void ResetCancelEvent(CancelEvent* event) {
    while (sem_trywait(event->semaphore) == 0) {
    }
}

void CloseCancelEvent(CancelEvent* event) {
    if (event == nullptr) return;
    sem_close(event->semaphore);
    std::free(event);
}
