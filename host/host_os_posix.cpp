// okuhost on POSIX: dlopen, /proc/self/exe, a named semaphore as the cancel
// event and a thread that turns Ctrl-C into a request.
#include "host_os.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

RegisterFunction LoadModule(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "okuhost: cannot load module '%s': %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    RegisterFunction registerInEngine =
        reinterpret_cast<RegisterFunction>(dlsym(library, "register_in_engine"));
    if (registerInEngine == nullptr)
        std::fprintf(stderr, "okuhost: '%s' has no register_in_engine\n", path.c_str());
    return registerInEngine;
}

std::string DefaultModulePath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "./oku_BMP.so";
    self[length] = '\0';
    std::string path(self);
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "oku_BMP.so";
}

namespace {

// `cancelEvent` is SEM_FAILED until the event is made.
std::mutex cancelLock;
sem_t* cancelEvent = SEM_FAILED;
char cancelEventName[64];

const char* Name() {
    if (cancelEventName[0] == '\0')
        std::snprintf(cancelEventName, sizeof cancelEventName, "/VELLOMAR_CANCELED_EVENT_%d",
                      static_cast<int>(getpid()));
    return cancelEventName;
}

// Called with cancelLock held.
bool OpenOrCreate() {
    if (cancelEvent == SEM_FAILED) cancelEvent = sem_open(Name(), O_CREAT, 0600, 0);
    return cancelEvent != SEM_FAILED;
}

// Ends the host as an interrupt would have, once the event is removed and
// what the script printed is out (unless the main thread holds stdout).
[[noreturn]] void EndByInterrupt() {
    RemoveCancelEvent();
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
    ::signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    _exit(130);
}

// A signal handler may not open a semaphore, so the handler only writes a
// byte to a pipe and a thread that waits on the pipe makes the request.
// (Waiting with sigwait would need SIGINT blocked in every thread: the
// programs a script starts would inherit that, and the C library's system()
// drops a blocked SIGINT that is still pending.)
int interruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t written = write(interruptPipe[1], &byte, 1);
    (void)written;  // a full pipe already holds a request
    errno = saved;
}

}  // namespace

bool CreateCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return OpenOrCreate();
}

bool SignalCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return OpenOrCreate() && sem_post(cancelEvent) == 0;
}

bool CancelRequestPending() {
    std::lock_guard<std::mutex> hold(cancelLock);
    int value = 0;
    return cancelEvent != SEM_FAILED && sem_getvalue(cancelEvent, &value) == 0 && value > 0;
}

// The name goes also when someone else made the event for this process.
void RemoveCancelEvent() {
    std::lock_guard<std::mutex> hold(cancelLock);
    if (cancelEvent != SEM_FAILED) sem_close(cancelEvent);
    cancelEvent = SEM_FAILED;
    sem_unlink(Name());
}

const char* CancelEventName() {
    std::lock_guard<std::mutex> hold(cancelLock);
    return Name();
}

void WatchInterrupts() {
    CancelEventName();  // the name is formed before any thread can race for it
    if (pipe(interruptPipe) != 0) return;
    for (int fd : interruptPipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(interruptPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
        for (;;) {
            char byte = 0;
            const ssize_t got = read(interruptPipe[0], &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            if (CancelRequestPending()) EndByInterrupt();
            SignalCancelEvent();
            std::fputs("okuhost: cancel requested (Ctrl-C again to quit)\n", stderr);
        }
    }).detach();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }
