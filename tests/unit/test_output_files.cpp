// Where the writer's bytes live while it writes, and what it leaves: stages
// nobody sees, leftovers of killed writers, links, and what the header
// cannot state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "bridge/progress.h"
#include "writer_fixture.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using testing_bmp::Bytes;
using testing_bmp::FolderNames;
using testing_bmp::FreshFolder;
using testing_bmp::MakeRecord;
using testing_bmp::ProgressRecorder;
using testing_bmp::PutFile;
using testing_bmp::ReadFile;
using testing_bmp::WritePath;

const Bytes kOldContents{'o', 'l', 'd'};

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// What the folder held at each progress text: names and modes.
std::string watchedFolder;
std::vector<std::string> seen;

void WatchFolder(void*, const char*) {
    std::string entry;
    for (const std::string& name : FolderNames(watchedFolder)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", ModeOf(watchedFolder + "/" + name));
        entry += name + " " + mode + ";";
    }
    seen.push_back(entry);
}

TEST(OutputFile, NobodyElseSeesTheImageBeforeItIsComplete) {
    struct Case {
        const char* name;
        bool existing, named;
    };
    const Case cases[] = {
        {"new file", false, false},
        {"replacing", true, false},
        {"new file, named stage", false, true},
        {"replacing, named stage", true, true},
    };
    auto record = MakeRecord(FormatGray, 1, 100, 1, Bytes(100, 7));
    const mode_t created = 0666 & ~CurrentUmask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = FreshFolder();
        const std::string path = dir + "/out.bmp";
        if (c.existing) {
            PutFile(path, kOldContents);
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        }
        ProgressTexts watch{nullptr, &WatchFolder};
        watchedFolder = dir;
        seen.clear();
        lastSentPercent = 0;
        platformSeam.refuseUnnamedFiles = c.named;
        const auto out = WritePath(record.get(), path, TextProgressSink(&watch));
        platformSeam.refuseUnnamedFiles = false;
        ASSERT_EQ(out.status, 0) << out.console;
        ASSERT_EQ(seen.size(), 9u);
        const std::string before = c.existing ? "out.bmp 0640;" : "";
        for (const std::string& entry : seen) {
            if (!c.named) {
                EXPECT_EQ(entry, before);
            } else {
                // The stage's name sorts before the destination's.
                const std::string stage = ".out.bmp." + std::to_string(getpid()) + ".";
                EXPECT_EQ(entry.compare(0, stage.size(), stage), 0) << entry;
                EXPECT_NE(entry.find(".tmp 0600;" + before), std::string::npos) << entry;
            }
        }
        EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
        EXPECT_EQ(ModeOf(path), c.existing ? mode_t{0640} : created);
        EXPECT_EQ(ReadFile(path).size(), 54u + 1024u + 400u);
    }
}

// Holds an open-file-description lock on `path`, as a live writer holds
// one on its named stage; -1 when it cannot.
int HoldLocked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

TEST(OutputFile, LeftoversOfWritersThatAreGoneAreRemoved) {
    // A live writer is told by the lock it holds on its file, not by the
    // process id in the name: another namespace may have that id, or not
    // see it. A process that has ended, and one that runs (this one's parent).
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dir = FreshFolder();
    const std::string dead = ".out.bmp." + std::to_string(gone) + ".3.tmp";
    const std::string unlocked = ".out.bmp." + std::to_string(getppid()) + ".3.tmp";
    const std::string locked = ".out.bmp." + std::to_string(gone) + ".4.tmp";
    const std::string otherFile = ".other.bmp." + std::to_string(gone) + ".1.tmp";
    const std::string notOurs = ".out.bmp." + std::to_string(gone) + ".3.tmp.keep";
    auto record = MakeRecord(FormatGray, 1, 1, 1, Bytes(1, 7));
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named stage" : "unnamed stage");
        for (const std::string& name : {dead, unlocked, locked, otherFile, notOurs})
            PutFile(dir + "/" + name, kOldContents);
        const int held = HoldLocked(dir + "/" + locked);
        ASSERT_GE(held, 0);
        platformSeam.refuseUnnamedFiles = named;
        const auto out = WritePath(record.get(), dir + "/out.bmp");
        platformSeam.refuseUnnamedFiles = false;
        close(held);
        ASSERT_EQ(out.status, 0) << out.console;
        std::vector<std::string> expected = {otherFile, locked, notOurs, "out.bmp"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FolderNames(dir), expected);
    }
}

// What another writer does while ours writes, at its last progress text.
std::string racePath;
void (*raceAction)(const std::string& path) = nullptr;
int raceTexts = 0;

void RaceAtLastText(void*, const char*) {
    if (++raceTexts == 9 && raceAction != nullptr) raceAction(racePath);
}

const Bytes kTheirs{'t', 'h', 'e', 'i', 'r', 's'};

void RenameTheirsOver(const std::string& path) {
    const std::string theirs = path + ".theirs";
    PutFile(theirs, kTheirs);
    if (rename(theirs.c_str(), path.c_str()) != 0) ADD_FAILURE() << "rename " << path;
}

TEST(OutputFile, AnotherWritersFileAtTheNameIsReplacedInTurn) {
    // Another writer's file takes the name between our open and our commit:
    // ours must end under the name, not in the file the name left, nor
    // beside it.
    struct Case {
        const char* what;
        bool existing, linked, symlink, named;
    };
    const Case cases[] = {
        {"renamed over a file of one name", true, false, false, false},
        {"renamed over it, named stage", true, false, false, true},
        {"renamed over a file of two names", true, true, false, false},
        {"renamed over the target of a link", true, false, true, false},
        {"a new name taken meanwhile", false, false, false, false},
        {"a new name taken meanwhile, named stage", false, false, false, true},
    };
    auto record = MakeRecord(FormatGray, 1, 100, 1, Bytes(100, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = FreshFolder();
        const std::string target = dir + "/out.bmp";
        if (c.existing) PutFile(target, kOldContents);
        if (c.linked) {
            ASSERT_EQ(link(target.c_str(), (dir + "/two.bmp").c_str()), 0);
        }
        if (c.symlink) {
            ASSERT_EQ(symlink("out.bmp", (dir + "/link.bmp").c_str()), 0);
        }
        ProgressTexts texts{nullptr, &RaceAtLastText};
        racePath = target;
        raceAction = &RenameTheirsOver;
        raceTexts = 0;
        lastSentPercent = 0;
        platformSeam.refuseUnnamedFiles = c.named;
        const auto out = WritePath(record.get(), c.symlink ? dir + "/link.bmp" : target,
                                   TextProgressSink(&texts));
        platformSeam.refuseUnnamedFiles = false;
        raceAction = nullptr;
        ASSERT_EQ(raceTexts, 9);
        EXPECT_EQ(out.status, 0) << out.console;
        EXPECT_EQ(ReadFile(target).size(), 54u + 1024u + 400u);
        std::vector<std::string> names = {"out.bmp"};
        if (c.linked) names.push_back("two.bmp");
        if (c.symlink) names.insert(names.begin(), "link.bmp");
        EXPECT_EQ(FolderNames(dir), names);
        if (c.linked) {
            EXPECT_EQ(ReadFile(dir + "/two.bmp"), kOldContents);
        }
    }
}

// The whole of a file, read as a copying tool reads it: in blocks of
// 128 KiB, each written out before the next is read.
Bytes ReadWhole(const std::string& path, bool paced = false) {
    Bytes out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    static uint8_t buffer[128 << 10];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        out.insert(out.end(), buffer, buffer + got);
        if (paced) usleep(200);
    }
    close(fd);
    return out;
}

TEST(OutputFile, TwoWritersInALoopLeaveOnlyWholeImages) {
    // Two processes save their own image to one name over and over while a
    // reader copies it: every copy is one image or the other, and every
    // save succeeds.
    const std::string dir = FreshFolder();
    const std::string path = dir + "/out.bmp";
    constexpr uint32_t kSide = 300;
    Bytes images[2];
    for (int w = 0; w < 2; ++w) {
        auto record = MakeRecord(FormatRGB, kSide, kSide, 3 * kSide, Bytes(3 * kSide * kSide, w == 0 ? 0x11 : 0xEE));
        const std::string alone = dir + "/alone" + std::to_string(w) + ".bmp";
        ASSERT_EQ(WritePath(record.get(), alone).status, 0);
        images[w] = ReadFile(alone);
        ASSERT_EQ(unlink(alone.c_str()), 0);
    }
    PutFile(path, images[0]);
    struct Shared {
        std::atomic<int> stop;
        std::atomic<int> saves[2], failed[2], torn[2];
    };
    void* mapping = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    Shared* shared = new (mapping) Shared();
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] != 0) continue;
        auto record = MakeRecord(FormatRGB, kSide, kSide, 3 * kSide, Bytes(3 * kSide * kSide, w == 0 ? 0x11 : 0xEE));
        while (shared->stop.load() == 0) {
            ProgressRecorder progress;
            if (WriteBmpFile(progress.Sink(), path.c_str(), record.get()) != 0) {
                ++shared->failed[w];
                continue;
            }
            ++shared->saves[w];
            // Ours, or the other's whole image if it came after.
            const Bytes now = ReadWhole(path);
            if (now != images[0] && now != images[1]) ++shared->torn[w];
        }
        _exit(0);
    }
    // 300 copies, and more until each writer has ended a few saves (a slow
    // machine may not have in that time).
    auto fewSaves = [shared] {
        for (int w = 0; w < 2; ++w)
            if (shared->saves[w].load() + shared->failed[w].load() < 5) return true;
        return false;
    };
    int torn = 0, reads = 0;
    for (; reads < 300 || fewSaves(); ++reads) {
        const Bytes copy = ReadWhole(path, true);
        if (copy != images[0] && copy != images[1]) ++torn;
    }
    shared->stop.store(1);
    for (const pid_t writer : writers) ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    EXPECT_EQ(torn, 0) << "torn copies of " << reads;
    for (int w = 0; w < 2; ++w) {
        EXPECT_GT(shared->saves[w].load(), 0) << "writer " << w;
        EXPECT_EQ(shared->failed[w].load(), 0) << "writer " << w;
        EXPECT_EQ(shared->torn[w].load(), 0) << "writer " << w;
    }
    std::printf("saves %d + %d, torn copies %d of %d\n", shared->saves[0].load(), shared->saves[1].load(), torn,
                reads);
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
    munmap(mapping, sizeof(Shared));
}

int64_t NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// When a save ran, and while it had a named stage in its folder, in
// microseconds from its start.
struct SaveTimes {
    int64_t took, namedFrom, namedTo;
};

bool HasNameFrom(const std::string& dir, const std::string& prefix) {
    for (const std::string& name : FolderNames(dir))
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Saves `record` to `path` in a child that is killed `after` microseconds
// from its start; one not killed (`after` negative) is watched for its
// stage's name in `dir`. The child's pid.
pid_t SaveInChild(const BitmapData* record, const std::string& path, int64_t after, const std::string& dir = "",
                  SaveTimes* times = nullptr) {
    const int64_t start = NowMicroseconds();
    const pid_t child = fork();
    if (child == 0) {
        ProgressRecorder progress;
        _exit(WriteBmpFile(progress.Sink(), path.c_str(), record) == 0 ? 0 : 1);
    }
    if (child < 0) return child;
    int status = 0;
    if (after >= 0) {
        const int64_t wait = start + after - NowMicroseconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait));
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return child;
    }
    const std::string stage = ".out.bmp." + std::to_string(child) + ".";
    *times = SaveTimes{0, -1, -1};
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (HasNameFrom(dir, stage)) {
            times->namedTo = NowMicroseconds() - start;
            if (times->namedFrom < 0) times->namedFrom = times->namedTo;
        }
    }
    times->took = NowMicroseconds() - start;
    return child;
}

TEST(OutputFile, AWriterKilledDuringAnInPlaceCopyLeavesTheWholeImageBeside) {
    // A file of two names is copied into in place. Killed anywhere, the
    // writer leaves the old image, the new one, or a part-written file with
    // the whole new image beside it under its stage's name; the next save
    // leaves no leftover.
    const std::string dir = FreshFolder();
    const std::string path = dir + "/out.bmp", second = dir + "/two.bmp";
    // Under memcheck a smaller image keeps the sweep as short.
    const uint32_t kSide = RUNNING_ON_VALGRIND ? 300 : 1000;
    auto record = MakeRecord(FormatRGB, kSide, kSide, 3 * kSide, Bytes(3 * kSide * kSide, 0x5A));
    ASSERT_EQ(WritePath(record.get(), path).status, 0);
    const Bytes image = ReadWhole(path);
    const Bytes old(image.size() / 2, 'o');
    PutFile(path, old);
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    SaveTimes times;
    SaveInChild(record.get(), path, -1, dir, &times);
    ASSERT_EQ(ReadWhole(path), image);
    ASSERT_GE(times.namedFrom, 0) << "no named stage seen";
    // Half the points across the save, half while its stage has a name
    // (the copy and its flush).
    int oldImage = 0, newImage = 0, partWritten = 0, faults = 0, leftovers = 0;
    constexpr int kPoints = 20;
    for (int point = 0; point < kPoints; ++point) {
        PutFile(path, old);  // in place: both names keep seeing it
        const int half = kPoints / 2;
        const int64_t at = point < half ? times.took * (point + 1) / half
                                        : times.namedFrom + (times.namedTo - times.namedFrom) * (point - half) / (half - 1);
        const pid_t child = SaveInChild(record.get(), path, at);
        const Bytes now = ReadWhole(path);
        const std::string stage = ".out.bmp." + std::to_string(child) + ".";
        std::vector<std::string> beside;
        for (const std::string& name : FolderNames(dir))
            if (name.compare(0, stage.size(), stage) == 0) beside.push_back(name);
        leftovers += !beside.empty();
        if (now == old) {
            ++oldImage;
        } else if (now == image) {
            ++newImage;
        } else if (beside.size() == 1 && ReadWhole(dir + "/" + beside[0]) == image) {
            ++partWritten;
        } else {
            ++faults;
            ADD_FAILURE() << "killed at " << at << " us: " << now.size() << " bytes, " << beside.size()
                          << " stages beside it";
        }
        EXPECT_EQ(ReadWhole(second), now) << "the other name";
        ASSERT_EQ(WritePath(record.get(), path).status, 0);
        EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"out.bmp", "two.bmp"})) << "after the next save";
    }
    std::printf("a save takes %lld us, named from %lld to %lld; killed %d times: old %d, new %d, "
                "part-written with the image beside %d, faults %d; %d left a named stage\n",
                static_cast<long long>(times.took), static_cast<long long>(times.namedFrom),
                static_cast<long long>(times.namedTo), kPoints, oldImage, newImage, partWritten, faults, leftovers);
}

// The live writer's side of a pipe pair: it tells that it is half way and
// waits to be let go on.
int pauseTold = -1, pauseGo = -1;
int pauseTexts = 0;

void PauseHalfWay(void*, const char*) {
    if (++pauseTexts != 5) return;
    char byte = 'h';
    if (write(pauseTold, &byte, 1) != 1 || read(pauseGo, &byte, 1) != 1) _exit(3);
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(OutputFile, AWriterInAnotherProcessNamespaceLeavesALiveOnesStage) {
    // Two containers share a folder on a file system without unnamed files
    // (FUSE over tmpfs), so that stages have names. A writer that cannot
    // see the live one's process must still leave its stage alone.
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "memcheck would trace the FUSE server";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to make a process namespace";
    if (!Shell("command -v bindfs >/dev/null")) GTEST_SKIP() << "no bindfs";
    const std::string dir = FreshFolder();
    const std::string under = dir + "/tmpfs", shared = dir + "/shared";
    ASSERT_TRUE(Shell("mkdir '" + under + "' '" + shared + "'"));
    if (!Shell("mount -t tmpfs oku-ns '" + under + "'")) GTEST_SKIP() << "cannot mount tmpfs";
    if (!Shell("bindfs '" + under + "' '" + shared + "' 2>/dev/null")) {
        Shell("umount '" + under + "'");
        GTEST_SKIP() << "cannot mount bindfs (no FUSE here)";
    }
    const std::string path = shared + "/out.bmp";
    auto live = MakeRecord(FormatGray, 1, 100, 1, Bytes(100, 0x11));
    auto other = MakeRecord(FormatGray, 1, 100, 1, Bytes(100, 0xEE));
    ASSERT_EQ(WritePath(live.get(), path).status, 0);
    const Bytes liveImage = ReadFile(path);
    PutFile(path, kOldContents);
    int told[2], go[2];
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        pauseTold = told[1];
        pauseGo = go[0];
        ProgressTexts texts{nullptr, &PauseHalfWay};
        _exit(WriteBmpFile(TextProgressSink(&texts), path.c_str(), live.get()) == 0 ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(told[0], &byte, 1), 1);
    const std::vector<std::string> during = FolderNames(shared);
    // The other writer: the first process of a new namespace, where the
    // live writer's process id means nothing.
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(2);
        const pid_t inner = fork();
        if (inner == 0) {
            ProgressRecorder progress;
            _exit(WriteBmpFile(progress.Sink(), path.c_str(), other.get()) == 0 ? 0 : 1);
        }
        int status = 0;
        _exit(inner > 0 && waitpid(inner, &status, 0) == inner && WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    int outerStatus = 0, writerStatus = 0;
    waitpid(outer, &outerStatus, 0);
    const bool unshared = !(WIFEXITED(outerStatus) && WEXITSTATUS(outerStatus) == 2);
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    waitpid(writer, &writerStatus, 0);
    const Bytes final = ReadFile(path);
    const std::vector<std::string> after = FolderNames(shared);
    Shell("umount '" + shared + "'");
    // The FUSE server may still hold the folder below for a moment: a lazy
    // unmount then, or the next run finds it mounted.
    Shell("umount '" + under + "' 2>/dev/null || umount -l '" + under + "'");
    for (const int fd : {told[0], told[1], go[0], go[1]}) close(fd);
    if (!unshared) GTEST_SKIP() << "cannot make a process namespace";
    ASSERT_EQ(during.size(), 2u) << "the live writer's stage has a name";
    EXPECT_TRUE(WIFEXITED(outerStatus) && WEXITSTATUS(outerStatus) == 0) << "the other writer's save";
    EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << "the live writer's save";
    EXPECT_EQ(final, liveImage) << "the live writer saved last";
    EXPECT_EQ(after, std::vector<std::string>{"out.bmp"});
}

TEST(OutputFile, LinkChainsAsLongAsTheKernelFollows) {
    // The kernel follows 40 links in a row and refuses the 41st.
    auto record = MakeRecord(FormatGray, 1, 1, 1, Bytes(1, 7));
    for (const int links : {40, 41}) {
        const std::string dir = FreshFolder();
        PutFile(dir + "/target.bmp", kOldContents);
        std::string next = "target.bmp";
        for (int i = 1; i <= links; ++i) {
            const std::string link = "link" + std::to_string(i);
            ASSERT_EQ(symlink(next.c_str(), (dir + "/" + link).c_str()), 0);
            next = link;
        }
        const auto out = WritePath(record.get(), dir + "/" + next);
        if (links == 40) {
            EXPECT_EQ(out.status, 0) << out.console;
            EXPECT_EQ(ReadFile(dir + "/target.bmp").size(), 54u + 1024u + 4u);
        } else {
            EXPECT_EQ(out.status, -3);
            EXPECT_EQ(ReadFile(dir + "/target.bmp"), kOldContents);
        }
        EXPECT_EQ(FolderNames(dir).size(), static_cast<size_t>(links) + 1);
    }
}

TEST(OutputFile, SizesTheHeaderCannotStateAreRefusedBeforeWriting) {
    // The fields are signed: 2^31 rows would read back as a top-down image.
    // The pixels are never looked at, so a small block stands in.
    const std::string dir = FreshFolder();
    const std::string path = dir + "/out.bmp";
    PutFile(path, kOldContents);
    struct Case {
        uint32_t width, height;
    };
    for (const Case c : {Case{8, 0x80000000u}, Case{0x80000000u, 1}, Case{8, UINT32_MAX}}) {
        auto record = MakeRecord(FormatBW, 8, 1, 1, Bytes(1, 0));
        record->width = c.width;
        record->height = c.height;
        const auto out = WritePath(record.get(), path);
        EXPECT_EQ(out.status, -1) << c.width << "x" << c.height;
        EXPECT_EQ(out.console, "  BMP WRITE HEADER fail.\n");
        EXPECT_EQ(ReadFile(path), kOldContents);
    }
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
}

}  // namespace
