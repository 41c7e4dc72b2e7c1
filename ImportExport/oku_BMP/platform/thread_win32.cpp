// Windows threads: the worker and its counting signal, and the process id.
#include "platform/platform.h"

#include <windows.h>
#include <process.h>

#include <climits>
#include <new>

struct Worker {
    HANDLE thread;
    void (*run)(void*);
    void* context;
};

namespace {
DWORD WINAPI RunWorker(LPVOID worker) {
    Worker* self = static_cast<Worker*>(worker);
    self->run(self->context);
    return 0;
}
}  // namespace

bool SecondCpuUsable() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return true;
    return (process & (process - 1)) != 0;  // more than one bit
}

Worker* StartWorker(void (*run)(void* context), void* context) {
    if (platformSeam.refuseWorkers) return nullptr;
    Worker* worker = new (std::nothrow) Worker{nullptr, run, context};
    if (worker == nullptr) return nullptr;
    worker->thread = CreateThread(nullptr, 0, &RunWorker, worker, 0, nullptr);
    if (worker->thread == nullptr) {
        delete worker;
        return nullptr;
    }
    return worker;
}

void JoinWorker(Worker* worker) {
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    delete worker;
}

// The semaphore handle is the signal.
Signal* NewSignal() {
    return reinterpret_cast<Signal*>(CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
}

void Raise(Signal* signal) { ReleaseSemaphore(reinterpret_cast<HANDLE>(signal), 1, nullptr); }

void Await(Signal* signal) {
    // The other thread is usually about to raise it: asking again a few
    // times, giving way in between, spares the far longer wake from sleep.
    constexpr int kAwaitTries = 100;
    HANDLE handle = reinterpret_cast<HANDLE>(signal);
    for (int i = 0; i < kAwaitTries; ++i) {
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return;
        SwitchToThread();
    }
    WaitForSingleObject(handle, INFINITE);
}

void FreeSignal(Signal* signal) {
    if (signal != nullptr) CloseHandle(reinterpret_cast<HANDLE>(signal));
}

int CurrentProcessId() { return _getpid(); }
