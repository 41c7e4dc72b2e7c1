/*
 * Runs and measures benchmark work through Linux calls and the /proc and /sys files. RunSelf and
 * StartSelf both start /proc/self/exe again with an argument list from Argv; the first drains a
 * pipe and reaps the child itself, the second hands back a Background that StopSelf ends and
 * frees. PeakKiB forks instead, so that the call's pages stay in a child that reports one number
 * through a pipe. Between calls, savedMask is valid while pinned is true.
 */
#include "bench_os.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/platform.h"

extern char** environ;

namespace benchos {

double NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void Idle(double seconds) {
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    // nanosleep writes the time left back into t, so a signal does not cut the wait short or start
    // it over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// CPUs a quota of `quota` per `period` amounts to, rounded up; 0 for none.
long QuotaCpus(double quota, double period) {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<long>(std::ceil(quota / period));
}

// The tightest CPU quota on the process's cgroup and its ancestors, as
// cgroup v2 (cpu.max) or v1 (cpu.cfs_quota_us) gives it; 0 for none.
long CgroupCpus() {
    long best = 0;
    // Zero means no quota and must not win over a real one: 0, 4, 0, 2 leaves best at 2.
    const auto keep = [&best](long cpus) {
        if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
    };
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        // Commas on both ends let a whole name be matched: "cpu,cpuacct" then contains ",cpu,",
        // while "cpuset" does not.
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        std::string path = line.substr(b + 1);
        // The v2 line has the form 0::/path, so its controller list is empty and becomes ",,".
        const bool v2 = line.compare(0, a, "0") == 0 && controllers == ",,";
        const bool v1 = controllers.find(",cpu,") != std::string::npos;
        if (!v2 && !v1) continue;
        const char* const roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified",
                                     "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        // An ancestor's quota binds its descendants too, so /a/b is tried, then /a, then /, under
        // each possible mount point. Folders that do not exist read as empty and add nothing.
        for (;;) {
            for (const char* root : roots) {
                const std::string dir = std::string(root) + (path == "/" ? "" : path);
                if (v2) {
                    double quota = 0, period = 0;
                    const std::string max = ReadText(dir + "/cpu.max");
                    // The file reads "150000 100000" for one and a half CPUs, kept as 2. Without a
                    // quota its first word is "max", which is no number, so nothing is kept.
                    if (std::sscanf(max.c_str(), "%lf %lf", &quota, &period) == 2)
                        keep(QuotaCpus(quota, period));
                } else {
                    const std::string quota = ReadText(dir + "/cpu.cfs_quota_us");
                    const std::string period = ReadText(dir + "/cpu.cfs_period_us");
                    if (!quota.empty() && !period.empty())
                        keep(QuotaCpus(std::atof(quota.c_str()), std::atof(period.c_str())));
                }
            }
            if (path.empty() || path == "/") break;
            const size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    return best;
}

cpu_set_t savedMask;
bool pinned = false;

// The pointers borrow the characters of args and *self, so both must stay alive and unchanged
// until the spawn returns. posix_spawn wants char* but does not write to them; the null ends the
// list.
std::vector<char*> Argv(const std::vector<std::string>& args, std::string* self) {
    *self = "/proc/self/exe";
    std::vector<char*> argv;
    argv.push_back(&(*self)[0]);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

Cpus UsableCpus() {
    Cpus cpus;
    cpus.online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    cpus.affinity = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : cpus.online;
    cpus.quota = CgroupCpus();
    cpus.usable = cpus.quota > 0 ? std::min(cpus.affinity, cpus.quota) : cpus.affinity;
    return cpus;
}

// A second call while pinned returns false and leaves the saved mask alone. Pid 0 means the
// calling thread, so Unpin has to run on the same thread.
bool PinToOneCpu() {
    if (pinned || sched_getaffinity(0, sizeof savedMask, &savedMask) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (size_t c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &savedMask)) {
            CPU_SET(c, &one);
            break;
        }
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    return pinned;
}

void Unpin() {
    if (pinned) sched_setaffinity(0, sizeof savedMask, &savedMask);
    pinned = false;
}

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

void RemoveFolder(const std::string& path) { rmdir(path.c_str()); }

std::string MemoryFolder() {
    struct stat info;
    return stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "";
}

bool RunSelf(const std::vector<std::string>& args, std::string* out, double* startMs,
             double* reapedMs) {
    std::fflush(stdout);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes on descriptor
    // 1 does not carry the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string self;
    std::vector<char*> argv = Argv(args, &self);
    pid_t pid = 0;
    *startMs = NowMs();
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the read below would never see the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    char buffer[4096];
    // Output is drained before waitpid: a child that fills the pipe blocks until someone reads,
    // and waiting for it first would hang both.
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out->append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *reapedMs = NowMs();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Background {
    pid_t pid;
};

Background* StartSelf(const std::vector<std::string>& args) {
    std::fflush(stdout);
    std::string self;
    std::vector<char*> argv = Argv(args, &self);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    return new Background{pid};
}

void StopSelf(Background* child) {
    if (child == nullptr) return;
    // SIGTERM lets a child in ChurnSemaphores remove its name; the wait then reaps the child so
    // that no zombie stays.
    kill(child->pid, SIGTERM);
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete child;
}

void ChurnSemaphores() {
    char name[64];
    std::snprintf(name, sizeof name, "/oku-bench-churn-%d", static_cast<int>(getpid()));
    // The name goes when the loop is ended between the two steps.
    signal(SIGTERM, [](int) {
        char gone[64];
        // signal takes a plain function pointer, so the lambda cannot capture name and builds it
        // again; both formats have to match.
        std::snprintf(gone, sizeof gone, "/oku-bench-churn-%d", static_cast<int>(getpid()));
        sem_unlink(gone);
        _exit(0);
    });
    for (;;) {
        sem_t* semaphore = sem_open(name, O_CREAT, 0600, 0);
        if (semaphore != SEM_FAILED) sem_close(semaphore);
        sem_unlink(name);
    }
}

void TrimHeap() {
    malloc_trim(0);
    GiveBackKeptBlocks();
}

long PeakKiB(const std::function<bool()>& call) {
    // Buffered output would be copied by fork and could be printed twice, so it is written out
    // first.
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // Free blocks the process still holds leave the resident size first,
        // so that a call is not credited with pages another call left warm.
        TrimHeap();
        ResetPeak();
        // Where the reset works, the peak now equals the current resident size, so the difference
        // is what the call adds: 5000 before and 7048 after give 2048.
        const long before = ProcessPeakKiB();
        const bool ok = call();
        const long value = ok ? ProcessPeakKiB() - before : -1;
        if (write(fds[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long value = -1;
    // A child that crashes inside call closes the pipe without writing, so the short read turns
    // into -1.
    if (read(fds[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) value = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return value;
}

// The high-water mark of the process's own pages (VmHWM): getrusage's
// maximum also holds what the process that started it had.
long ProcessPeakKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

long ProcessResidentKiB() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const bool ok = std::fscanf(statm, "%ld %ld", &pages, &resident) == 2;
    std::fclose(statm);
    // statm counts pages: with 4096-byte pages, 2500 of them make 10000 KiB.
    return ok ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

void ResetPeak() {
    // Resets the high-water mark to the current resident size.
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

std::string SystemName() {
    utsname name;
    if (uname(&name) != 0) return "Linux";
    return std::string(name.sysname) + " " + name.release;
}

}  // namespace benchos
