// The plug-in's only contact with the operating system: zero-filled memory
// blocks, opening files by UTF-8 path, the process id, the named cancel
// event and a worker thread. Behind this one header, each concern has a
// room of its own, a POSIX and a Windows file side by side:
//   memory_*   blocks, and those kept warm for the next request
//   files_*    opening, moving, telling, scattered reads
//   save_*     the OutputFile: its stage, the commit, gathered writes
//   cancel_*   the cancel event and the watch that spares its lookups
//   thread_*   the worker, its signal, the process id
// and seam.cpp holds the test seam both share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A zero-filled block of `size` bytes, or null when memory is exhausted.
// A size of 0 still gives a distinct block. Free it with ZeroFree.
void* ZeroAlloc(size_t size);
// Frees a block from ZeroAlloc or PixelAlloc; null is ignored.
void ZeroFree(void* block);
// A block for pixels, as ZeroAlloc gives it, except that when the caller
// will write every byte of it before any is read (`fillsEveryByte`) its
// bytes may start as whatever they were: a reused block is not zeroed again
// only to be overwritten. Free it with ZeroFree.
void* PixelAlloc(size_t size, bool fillsEveryByte);
// The caller is about to write every byte of `block`, `size` bytes from
// PixelAlloc: where the system gave it fresh pages they are brought in now,
// all at once, which costs far less than a fault each as the writes reach
// them. A block that is not written whole is better left to fault page by
// page: a page that is never touched costs nothing.
void WillFillBlock(void* block, size_t size);
// The large block that ZeroFree keeps warm for the next request of about
// its size is given back by itself once idle; this gives it back now (as a
// heap trim would), so that what is resident is what images hold.
void GiveBackKeptBlocks();

// A short-lived working buffer whose contents start undefined (no zero fill);
// null when memory is exhausted. Free it with WorkFree.
void* WorkAlloc(size_t size);
void WorkFree(void* block);

// Opens a file by its UTF-8 path with an fopen mode ("rb", "wb"). An empty
// path never opens. Null on failure; the caller closes the stream.
FILE* OpenFileUtf8(const char* path, const char* mode);

// Moves the stream to `offset` bytes from the start of the file (64-bit
// offsets on every platform); false when the stream refuses.
bool SeekFileTo(FILE* file, uint64_t offset);

// Where the stream stands, in bytes from the start of the file (what it
// holds buffered included); false when it cannot tell (a pipe).
bool FilePosition(FILE* file, uint64_t* position);

// The length in bytes of the file behind `file`, found by moving to its end
// and back; false when the stream cannot tell (a pipe). The position is kept.
bool FileLength(FILE* file, uint64_t* length);

// True when the stream reads a regular file, where moving the position
// forward cannot fail; false for pipes, devices and streams without a file.
// For a regular file, *size (when given) is its length in bytes.
bool IsRegularFile(FILE* file, uint64_t* size = nullptr);

// Bytes to read, one piece of a scattered read; null `bytes` reads `count`
// bytes into a scratch place (padding to step over).
struct ReadPiece {
    void* bytes;
    size_t count;
};
// Reads the bytes of the file from `offset` on into the pieces in order,
// where the system can straight from its file cache into place, in one call
// per many pieces, without moving the stream (which must hold nothing
// buffered). *got says how many bytes came, fewer than the pieces hold only
// where the file ends or a read fails. False, with nothing read, where the
// system or the stream offers no such read: the caller then reads through
// the stream.
bool ReadPiecesAt(FILE* file, uint64_t offset, const ReadPiece* pieces, size_t count,
                  uint64_t* got);

// Removes a file by its UTF-8 path; true when it is gone.
bool RemoveFileUtf8(const char* path);

// A file being written at a destination without putting what is there at
// risk, or past what the kernel allows. The destination is opened by the
// kernel as a plain open for writing would open it (links followed with its
// checks, nothing created or changed yet), and that file is the one written.
// What is not a regular file (a pipe, a terminal, a device) is written
// directly. Otherwise the bytes go to a stage that nobody else can read, and
// only once it is complete does it take the destination's place: a new file
// is the stage given its name, with the mode a plain create gives; an
// existing file is replaced by a rename only where that keeps its one name,
// owner, group, mode, ACL and extended attributes and the rename is allowed,
// else the stage is copied into it in place. Every OutputFile is finished by
// exactly one CommitOutput or DiscardOutput, which also free it.
struct OutputFile;

// Opens the destination at the UTF-8 `path` for writing in binary mode.
// Null, with nothing created or changed, when the path is empty, the kernel
// refuses to open it for writing (missing folder, no permission, a link it
// will not follow, a read-only file, a folder), or a new file's folder takes
// no new file. With platformSeam.openFile set, that opener is called with
// `path` and "wb" and its stream written directly.
OutputFile* OpenOutputUtf8(const char* path);
// The stream to write to; it belongs to the OutputFile (do not close it).
FILE* OutputStream(const OutputFile* output);
// Tells the system how many bytes a new file will take, so that it can set
// the space aside in one step rather than as the writes arrive. Only a hint:
// the file's length and contents are what is written, and a system that
// cannot do it, a destination written directly and a file that replaces
// another (flushed to storage before the move) are left as they are.
void ReserveOutput(OutputFile* output, uint64_t bytes);
// Bytes to write, one piece of a gathered write.
struct WritePiece {
    const void* bytes;
    size_t count;
};
// Writes the pieces in order behind what the stream holds, as fwrite would,
// but where the system can in one call per many pieces and without copying
// them into the stream's buffer. True when every byte was written; a piece
// of no bytes counts as failed, as a write of no bytes does.
bool WritePieces(FILE* file, const WritePiece* pieces, size_t count);
// Finishes the write: a direct destination is closed; a stage is flushed
// and takes the destination's place as OpenOutputUtf8 says. True when all of
// it succeeded. On false the stage is removed and the destination is as it
// was, except where a direct write was cut short or an in-place copy failed
// part way (then a stage with a name, `.name.<pid>.<n>.tmp`, keeps the new
// image). Before an existing file is replaced or copied over, the stage is
// flushed to storage, so that not even a crash of the machine can leave
// both short; a new name skips that wait.
bool CommitOutput(OutputFile* output);
// Closes the stream and removes the stage; the destination is as it was (a
// direct write is merely closed).
void DiscardOutput(OutputFile* output);

// The id of the running process.
int CurrentProcessId();

// A second thread for work that touches neither Lua, the host nor the
// allocation calls above, and a counting signal for handing work to and from
// it. StartWorker gives null when no thread can be started (or a test says
// so): the caller then does the work itself. JoinWorker waits for the thread
// to end and frees it.
struct Worker;
Worker* StartWorker(void (*run)(void* context), void* context);
// False when this process may run on one CPU only: a second thread then
// only takes turns with the first.
bool SecondCpuUsable();
void JoinWorker(Worker* worker);
// A count that Raise adds one to and Await takes one from, waiting while it
// is 0. Null when none can be made.
struct Signal;
Signal* NewSignal();
void Raise(Signal* signal);
void Await(Signal* signal);
void FreeSignal(Signal* signal);

// The named cancel event that the host owns. The plug-in opens it by name at
// each poll that may find it and holds no handle between polls.
struct CancelEvent;
enum class WaitResult : int { Signalled = 0, TimedOut = 1, Failed = -1 };
// Opens the existing event `name` with full access; null when there is none
// or it is not this user's (on Linux, its file in /dev/shm is owned by
// another user id: anyone may make one of that name).
CancelEvent* OpenCancelEvent(const char* name);
// Waits at most `milliseconds` for the event to be signalled.
WaitResult WaitCancelEvent(CancelEvent* event, unsigned milliseconds);
// Returns the event to the non-signalled state.
void ResetCancelEvent(CancelEvent* event);
// Closes the handle opened by OpenCancelEvent.
void CloseCancelEvent(CancelEvent* event);
// Waits on an event just opened (null: none), resets it when it was
// signalled, so that one signal stops one poll, and closes it. True when it
// was signalled.
inline bool TakeCancelSignal(CancelEvent* event, unsigned milliseconds) {
    if (event == nullptr) return false;
    const bool cancelled = WaitCancelEvent(event, milliseconds) == WaitResult::Signalled;
    if (cancelled) ResetCancelEvent(event);
    CloseCancelEvent(event);
    return cancelled;
}

// How a poll learns that the event cannot have appeared since a poll found
// none, best first. Where the system offers none, every poll looks.
enum class CancelWatch : int {
    Ring = 0,    // the folder's notices seen through a completion ring in memory
    Queue = 1,   // the folder's notices read by one system call
    Lookup = 2,  // no watch: every poll looks the event up
};
// One poll of the event `<prefix><process id>`: true when it was signalled,
// and then the signal is consumed (opened, waited for at most `milliseconds`,
// reset and closed, as the calls above do). While the event is known absent
// and no notice of its folder has named it since, the poll answers false
// without looking; an event that exists is looked at by every poll.
bool PollCancelEvent(const char* prefix, unsigned milliseconds);
// The way the last poll that looked settled on.
CancelWatch CancelWatchInUse();

#ifdef _WIN32
#include <string>
// UTF-8 to UTF-16; the empty string for an empty text or one that does not convert.
std::wstring Utf8ToWide(const char* text);
#endif

// A count of the test seam that product code bumps. Two Lua states may run
// in two threads, so it is atomic (relaxed: nothing is ordered by it); it
// copies and assigns like the plain integer that tests treat it as.
template <typename T>
struct SeamCounter {
    std::atomic<T> value;

    constexpr SeamCounter(T start = 0) : value(start) {}
    SeamCounter(const SeamCounter& other) : value(other.value.load(std::memory_order_relaxed)) {}
    SeamCounter& operator=(const SeamCounter& other) {
        value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    SeamCounter& operator=(T figure) {
        value.store(figure, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return value.load(std::memory_order_relaxed); }
    // The count after this call's step, which no other thread's step shares.
    T operator++() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
    T operator--() { return value.fetch_sub(1, std::memory_order_relaxed) - 1; }
};

// Test seam: lets tests make the Nth allocation fail, count live blocks,
// answer the Nth cancel poll with yes (or every poll with no, unlooked), do
// without a second thread and open files from memory. Product
// code only reads the settings and bumps the counters; every field is zero
// in a normal run.
struct PlatformSeam {
    SeamCounter<uint64_t> allocCalls;  // ZeroAlloc and WorkAlloc calls so far
    uint64_t failAllocAt;   // the allocation call (1-based) that fails; 0: none
    uint64_t allocLimit;    // requests above this many bytes fail; 0: no limit
    SeamCounter<int64_t> liveBlocks;   // blocks obtained and not yet freed
    SeamCounter<uint64_t> cancelPolls;  // cancel polls so far
    uint64_t cancelAtPoll;  // the poll (1-based) that answers yes; 0: none
    bool skipEventLookup;   // polls answer no without looking for the event
    CancelWatch cancelWatchAtMost;  // the best way of watching polls may use
    SeamCounter<uint64_t> cancelLookups;  // polls that looked the event up
    bool watchFromFirstPoll;  // the folder is watched from the first poll on, not after a few
    bool refuseWorkers;     // StartWorker gives null
    bool refuseUnnamedFiles;  // stages get a name, as where the system has no unnamed files
    FILE* (*openFile)(const char* path, const char* mode);  // replaces the opener when set
};
extern PlatformSeam platformSeam;
