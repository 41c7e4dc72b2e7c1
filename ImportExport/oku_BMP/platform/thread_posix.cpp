// POSIX threads: the worker and its counting signal, and the process id.
#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

struct Worker {
    pthread_t thread;
    void (*run)(void*);
    void* context;
};

struct Signal {
    sem_t count;
};

constexpr int kAwaitTries = 100;

namespace {
void* RunWorker(void* worker) {
    Worker* self = static_cast<Worker*>(worker);
    self->run(self->context);
    return nullptr;
}
}  // namespace

bool SecondCpuUsable() {
#ifdef __linux__
    cpu_set_t allowed;
    // A mask too small for the machine's CPUs: a machine of many.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return true;
    return CPU_COUNT(&allowed) > 1;
#else
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;
#endif
}

Worker* StartWorker(void (*run)(void* context), void* context) {
    if (platformSeam.refuseWorkers) return nullptr;
    Worker* worker = static_cast<Worker*>(std::malloc(sizeof(Worker)));
    if (worker == nullptr) return nullptr;
    worker->run = run;
    worker->context = context;
    // The thread starts with every signal blocked, so that the host's signals
    // still reach the thread that called, as they did before.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&worker->thread, nullptr, &RunWorker, worker);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        std::free(worker);
        return nullptr;
    }
    return worker;
}

void JoinWorker(Worker* worker) {
    pthread_join(worker->thread, nullptr);
    std::free(worker);
}

Signal* NewSignal() {
    Signal* signal = static_cast<Signal*>(std::malloc(sizeof(Signal)));
    if (signal != nullptr && sem_init(&signal->count, 0, 0) != 0) {
        std::free(signal);
        return nullptr;
    }
    return signal;
}

void Raise(Signal* signal) { sem_post(&signal->count); }

void Await(Signal* signal) {
    // The other thread is usually about to raise it: asking again a few
    // times, giving way in between, spares the far longer wake from sleep.
    for (int i = 0; i < kAwaitTries; ++i) {
        if (sem_trywait(&signal->count) == 0) return;
        sched_yield();
    }
    while (sem_wait(&signal->count) != 0 && errno == EINTR) {
    }
}

void FreeSignal(Signal* signal) {
    if (signal == nullptr) return;
    sem_destroy(&signal->count);
    std::free(signal);
}

int CurrentProcessId() { return static_cast<int>(getpid()); }
