// What the benchmark needs from the system beyond standard C++: a clock all
// processes share, the CPUs it may use, child processes of its own program,
// the heap handed back, peak memory. One POSIX and one Windows version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace benchos {

// Milliseconds on a monotonic clock that a child process reads alike, so
// that a stamp taken in one process can be set against one in another.
double NowMs();
void Idle(double seconds);

struct Cpus {
    long online = 0;
    long affinity = 0;  // CPUs in the process's affinity mask
    long quota = 0;     // CPUs a cgroup quota allows; 0: no quota
    long usable = 0;
};
Cpus UsableCpus();
// Keeps this thread (and threads it starts) on one CPU until Unpin.
bool PinToOneCpu();
void Unpin();

bool MakeDir(const std::string& path);
// Removes an empty folder.
void RemoveFolder(const std::string& path);
// A folder on a memory file system for the encodes to tmpfs; empty if none.
std::string MemoryFolder();

// This program started again with `args`, its standard output read into
// `out`. *startMs is taken just before the process is created, *reapedMs
// just after its end is seen. False if it could not run or failed.
bool RunSelf(const std::vector<std::string>& args, std::string* out, double* startMs,
             double* reapedMs);

// This program started with `args` in the background until StopSelf.
struct Background;
Background* StartSelf(const std::vector<std::string>& args);
void StopSelf(Background* child);

// A loop that creates and removes a named semaphore (on Linux, a file in
// /dev/shm) until the process is ended: a busy folder of events.
void ChurnSemaphores();

// Free blocks the C library's heap holds go back to the system.
void TrimHeap();

// Resident memory one call adds above what the process held before it, in
// KiB, measured where neither the bench's pages nor its peak count; -1 if
// the call fails or the system cannot tell.
long PeakKiB(const std::function<bool()>& call);
// The peak resident size of this process so far, in KiB; -1 if unknown.
long ProcessPeakKiB();
long ProcessResidentKiB();
// Makes the peak start again from the current resident size, where the
// system allows.
void ResetPeak();

// The system this binary runs on, as the header names it.
std::string SystemName();

}  // namespace benchos
