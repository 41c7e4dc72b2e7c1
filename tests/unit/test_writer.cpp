#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmp/byte_order.h"
#include "bridge/progress.h"
#include "writer_fixture.h"

namespace {

using testing_bmp::Bytes;
using testing_bmp::FolderNames;
using testing_bmp::FreshFolder;
using testing_bmp::Header;
using testing_bmp::MakeRecord;
using testing_bmp::PutFile;
using testing_bmp::ReadFile;
using testing_bmp::RecordPtr;
using testing_bmp::WritePath;

const RgbTriple kBlack{0, 0, 0};
const RgbTriple kWhite{255, 255, 255};
const Bytes kOldContents{'o', 'l', 'd'};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes GrayTableBytes() {
    Bytes out;
    for (int i = 0; i < 256; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        out.insert(out.end(), {v, v, v, 0});
    }
    return out;
}

std::vector<RgbTriple> SixteenColours() {
    std::vector<RgbTriple> table;
    for (int i = 0; i < 16; ++i)
        table.push_back(RgbTriple{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i),
                                  static_cast<uint8_t>(i)});
    return table;
}

Bytes SixteenColoursBytes() {
    Bytes out;
    for (const RgbTriple& c : SixteenColours()) out.insert(out.end(), {c.blue, c.green, c.red, 0});
    return out;
}

// A grey record of `rows` rows of one pixel.
RecordPtr TallGray(uint32_t rows) { return MakeRecord(FormatGray, 1, rows, 1, Bytes(rows, 7)); }

// Large enough (4.5 MB of rows) for the rows to be made by a second thread.
RecordPtr LargeRgb() { return MakeRecord(FormatRGB, 1500, 1000, 4500, Bytes(4500000, 5)); }

// A BMP of a few rows, written over older files in the no-loss tests.
RecordPtr SmallIndexed() {
    return MakeRecord(FormatIndexed, 3, 2, 3, {0, 1, 0, 1, 0, 1}, {kBlack, kWhite});
}

struct ExactCase {
    const char* name;
    RecordPtr record;
    Bytes file;
};

TEST(Writer, WritesTheseFilesByteForByte) {
    ExactCase cases[] = {
        {"rgb 1x1 at 300 dpi", MakeRecord(FormatRGB, 1, 1, 3, {10, 20, 30}),
         Concat({Header(58, 54, 1, 1, 24, 11811, 0), {30, 20, 10, 0}})},
        {"rgb at 1 dpi", MakeRecord(FormatRGB, 1, 1, 3, {10, 20, 30}, {}, 1),
         Concat({Header(58, 54, 1, 1, 24, 39, 0), {30, 20, 10, 0}})},
        {"rgb at 0 dpi", MakeRecord(FormatRGB, 1, 1, 3, {10, 20, 30}, {}, 0),
         Concat({Header(58, 54, 1, 1, 24, 0, 0), {30, 20, 10, 0}})},
        {"rgb at a resolution whose product wraps",
         MakeRecord(FormatRGB, 1, 1, 3, {10, 20, 30}, {}, 300000),
         Concat({Header(58, 54, 1, 1, 24, 4289869000u, 0), {30, 20, 10, 0}})},
        {"rgb width 2, rows padded to 8, bottom row first",
         MakeRecord(FormatRGB, 2, 2, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         Concat({Header(70, 54, 2, 2, 24, 11811, 0), {9, 8, 7, 12, 11, 10, 0, 0},
                 {3, 2, 1, 6, 5, 4, 0, 0}})},
        {"rgb rows read from a wider stride",
         MakeRecord(FormatRGB, 1, 2, 4, {1, 2, 3, 99, 4, 5, 6, 99}),
         Concat({Header(62, 54, 1, 2, 24, 11811, 0), {6, 5, 4, 0}, {3, 2, 1, 0}})},
        {"indexed 5x2 with 16 colours",
         MakeRecord(FormatIndexed, 5, 2, 5, {0, 1, 2, 3, 4, 15, 14, 13, 12, 11}, SixteenColours(), 72),
         Concat({Header(134, 118, 5, 2, 8, 2834, 16), SixteenColoursBytes(),
                 {15, 14, 13, 12, 11, 0, 0, 0}, {0, 1, 2, 3, 4, 0, 0, 0}})},
        {"black and white 10x3, stride 2",
         MakeRecord(FormatBW, 10, 3, 2, {0x80, 0x40, 0xFF, 0xC0, 0x01, 0x00}, {}, 96),
         Concat({Header(74, 62, 10, 3, 1, 3779, 2), {0, 0, 0, 0, 255, 255, 255, 0},
                 {0x01, 0x00, 0, 0}, {0xFF, 0xC0, 0, 0}, {0x80, 0x40, 0, 0}})},
        {"grey with its 256-entry table", MakeRecord(FormatGray, 2, 1, 2, {7, 200}),
         Concat({Header(1082, 1078, 2, 1, 8, 11811, 256), GrayTableBytes(), {7, 200, 0, 0}})},
        {"height 0: headers and table only",
         MakeRecord(FormatIndexed, 3, 0, 3, {}, {kBlack, kWhite}),
         Concat({Header(62, 62, 3, 0, 8, 11811, 2), {0, 0, 0, 0, 255, 255, 255, 0}})},
    };
    const std::string dir = FreshFolder();
    for (const ExactCase& c : cases) {
        const std::string path = dir + "/out.bmp";
        const auto out = WritePath(c.record.get(), path);
        EXPECT_EQ(out.status, 0) << c.name;
        EXPECT_EQ(out.console, "") << c.name;
        EXPECT_EQ(ReadFile(path), c.file) << c.name;
        EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"}) << c.name;
    }
}

TEST(Writer, IndexedHeaderCountsTheTableWritten) {
    // colorCount says 16 while the palette holds 2: the header must describe
    // the two entries that are written, or the rows are read from the wrong
    // offset.
    auto record = MakeRecord(FormatIndexed, 1, 1, 1, {1}, {kBlack, kWhite});
    record->colorCount = 16;
    const std::string path = FreshFolder() + "/out.bmp";
    ASSERT_EQ(WritePath(record.get(), path).status, 0);
    EXPECT_EQ(ReadFile(path), Concat({Header(66, 62, 1, 1, 8, 11811, 2),
                                      {0, 0, 0, 0, 255, 255, 255, 0}, {1, 0, 0, 0}}));
}

TEST(Writer, BigEndianHostReversesEveryHeaderField) {
    auto record = MakeRecord(FormatBW, 10, 1, 2, {0x80, 0x40});
    const std::string dir = FreshFolder();
    ASSERT_EQ(WritePath(record.get(), dir + "/little.bmp").status, 0);
    hostIsBigEndian = true;
    const auto out = WritePath(record.get(), dir + "/big.bmp");
    hostIsBigEndian = false;
    ASSERT_EQ(out.status, 0);

    Bytes expected = ReadFile(dir + "/little.bmp");
    const struct { size_t at, width; } fields[] = {
        {2, 4},  {6, 2},  {8, 2},  {10, 4}, {14, 4}, {18, 4}, {22, 4}, {26, 2},
        {28, 2}, {30, 4}, {34, 4}, {38, 4}, {42, 4}, {46, 4}, {50, 4},
    };
    for (const auto& f : fields) std::reverse(expected.begin() + f.at, expected.begin() + f.at + f.width);
    EXPECT_EQ(ReadFile(dir + "/big.bmp"), expected);
}

// A stream that takes `limit` bytes and then refuses, or refuses its close.
struct ShortStream {
    static size_t limit;
    static bool failClose;
    static size_t taken;

    static ssize_t Write(void*, const char*, size_t size) {
        if (taken + size > limit) return 0;  // a short write: unbuffered glibc streams drop a -1
        taken += size;
        return static_cast<ssize_t>(size);
    }
    static int Close(void*) { return failClose ? -1 : 0; }
    static FILE* Open(const char*, const char*) {
        taken = 0;
        cookie_io_functions_t io = {nullptr, &Write, nullptr, &Close};
        FILE* f = fopencookie(nullptr, "wb", io);
        if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};
size_t ShortStream::limit = 0;
bool ShortStream::failClose = false;
size_t ShortStream::taken = 0;

struct FailureCase {
    const char* name;
    RecordPtr record;
    uint64_t failAllocAt;   // the writer's own allocations: 1 table or row buffer, 2 rows
    size_t streamLimit;     // > 0: write into a stream that takes this many bytes
    bool failClose;
    const char* line;
};

// Every failure: its status and line, nothing left behind, and a file that
// was at the destination before is still there unchanged.
TEST(Writer, EachFailureHasItsLineAndLosesNothing) {
    const char* kData = "  BMP WRITE DATA fail.\n";
    const char* kFormat = " unsuported BitmapData's format.\n";
    FailureCase cases[] = {
        {"width 0", MakeRecord(FormatRGB, 0, 1, 0, {}), 0, 0, false, kData},
        {"black and white of width 0", MakeRecord(FormatBW, 0, 2, 0, {}), 0, 0, false, kData},
        {"indexed with an empty palette", MakeRecord(FormatIndexed, 2, 1, 2, {1, 1}), 0, 0, false, kData},
        {"format 4", MakeRecord(4, 1, 1, 3, {1, 2, 3}), 0, 0, false, kFormat},
        {"format 0", MakeRecord(0, 1, 1, 4, {1, 2, 3, 4}), 0, 0, false, kFormat},
        {"format none", MakeRecord(FormatNone, 1, 1, 1, {1}), 0, 0, false, kFormat},
        {"no memory for the table", SmallIndexed(), 1, 0, false, kData},
        {"no memory for the row buffer", SmallIndexed(), 2, 0, false, kData},
        {"no memory for an rgb row buffer", MakeRecord(FormatRGB, 1, 1, 3, {1, 2, 3}), 1, 0, false, kData},
        {"rows wider than the stride", MakeRecord(FormatRGB, 2, 1, 3, {1, 2, 3}), 0, 0, false, kData},
        {"header write refused", SmallIndexed(), 0, 10, false, "  BMP WRITE HEADER fail.\n"},
        {"table write refused", SmallIndexed(), 0, 60, false, kData},
        {"row write refused", SmallIndexed(), 0, 54 + 8 + 4, false, kData},
        {"close refused", SmallIndexed(), 0, 1000, true, kData},
    };
    for (FailureCase& c : cases) {
        for (const bool existing : {false, true}) {
            const std::string dir = FreshFolder();
            const std::string path = dir + "/out.bmp";
            if (existing) PutFile(path, kOldContents);
            const int64_t live = platformSeam.liveBlocks;
            platformSeam.allocCalls = 0;
            platformSeam.failAllocAt = c.failAllocAt;
            ShortStream::limit = c.streamLimit;
            ShortStream::failClose = c.failClose;
            if (c.streamLimit != 0) platformSeam.openFile = &ShortStream::Open;
            const auto out = WritePath(c.record.get(), path);
            platformSeam.openFile = nullptr;
            platformSeam.failAllocAt = 0;
            const std::string what = std::string(c.name) + (existing ? ", over a file" : "");
            EXPECT_EQ(out.status, -1) << what;
            EXPECT_EQ(out.console, c.line) << what;
            EXPECT_EQ(platformSeam.liveBlocks, live) << what;
            if (c.streamLimit != 0) continue;  // written to the stream, not the folder
            if (existing) {
                EXPECT_EQ(ReadFile(path), kOldContents) << what;
                EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"}) << what;
            } else {
                EXPECT_EQ(FolderNames(dir), std::vector<std::string>{}) << what;
            }
        }
    }
}

TEST(Writer, DestinationThatCannotBeOpened) {
    auto record = SmallIndexed();
    const std::string dir = FreshFolder();
    // Dangling links into a missing folder, as the kernel would refuse them
    // at the create: relative, through a second link, absolute.
    ASSERT_EQ(symlink("missing/out.bmp", (dir + "/dangling.bmp").c_str()), 0);
    ASSERT_EQ(symlink("dangling.bmp", (dir + "/chain.bmp").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent-oku/out.bmp", (dir + "/absolute.bmp").c_str()), 0);
    const std::vector<std::string> links = FolderNames(dir);
    const std::string paths[] = {dir + "/missing/out.bmp", "", dir, dir + "/dangling.bmp", dir + "/chain.bmp",
                                 dir + "/absolute.bmp"};
    for (const std::string& path : paths) {
        const auto out = WritePath(record.get(), path);
        EXPECT_EQ(out.status, -3) << path;
        EXPECT_EQ(out.console, "Error: can't open '" + path + "'\n") << path;
    }
    // Control characters in the path are escaped: the line stays one line.
    const auto escaped = WritePath(record.get(), dir + "/missing\n\x1b\x7f\xc3\xa9/out.bmp");
    EXPECT_EQ(escaped.status, -3);
    EXPECT_EQ(escaped.console, "Error: can't open '" + dir + "/missing\\n\\x1b\\x7f\xc3\xa9/out.bmp'\n");
    EXPECT_EQ(FolderNames(dir), links);
}

TEST(Writer, RunningOutOfFileSizeKeepsTheOldFile) {
    // The limit makes a real write fail part way, in a child process so that
    // the limit stays there.
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "small");
        const std::string dir = FreshFolder();
        const std::string path = dir + "/out.bmp";
        PutFile(path, kOldContents);
        auto record = large ? LargeRgb() : MakeRecord(FormatGray, 64, 64, 64, Bytes(64 * 64, 9));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{2000, 2000};
            setrlimit(RLIMIT_FSIZE, &limit);
            FILE* devnull = std::freopen("/dev/null", "w", stderr);
            (void)devnull;
            const int status = WriteBmpFile(kSilentProgress, path.c_str(), record.get());
            _exit(status == -1 ? 0 : 1);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "the write did not fail with -1";
        EXPECT_EQ(ReadFile(path), kOldContents);
        EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
    }
}

struct ProgressCase {
    uint32_t rows;
    std::vector<std::string> texts;
};

TEST(Writer, ProgressRisesInStepsOfTen) {
    const ProgressCase cases[] = {
        {100, {"ToBMP:%10", "ToBMP:%20", "ToBMP:%30", "ToBMP:%40", "ToBMP:%50", "ToBMP:%60",
               "ToBMP:%70", "ToBMP:%80", "ToBMP:%90"}},
        {3, {"ToBMP:%33", "ToBMP:%66"}},
        {1, {}},
        {0, {}},
    };
    const std::string path = FreshFolder() + "/out.bmp";
    for (const ProgressCase& c : cases) {
        testing_bmp::ProgressRecorder progress;
        lastSentPercent = 0;
        auto record = TallGray(c.rows);
        EXPECT_EQ(WritePath(record.get(), path, &progress).status, 0) << c.rows;
        EXPECT_EQ(progress.Texts(), c.texts) << c.rows;
    }
}

TEST(Writer, CancelLeavesTheDestinationAsItWas) {
    for (int run = 0; run < 4; ++run) {
        const bool large = run >= 2, existing = run % 2 == 1;
        SCOPED_TRACE(large ? "large" : "small");
        auto record = large ? LargeRgb() : TallGray(100);
        const std::string dir = FreshFolder();
        const std::string path = dir + "/out.bmp";
        if (existing) PutFile(path, kOldContents);
        testing_bmp::ProgressRecorder progress;
        lastSentPercent = 0;
        platformSeam.cancelPolls = 0;
        platformSeam.cancelAtPoll = 3;  // the poll before the text for 30
        const int64_t live = platformSeam.liveBlocks;
        const auto out = WritePath(record.get(), path, &progress);
        platformSeam.cancelAtPoll = 0;
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.console, "");
        EXPECT_EQ(progress.Texts(), (std::vector<std::string>{"ToBMP:%10", "ToBMP:%20"}));
        EXPECT_EQ(platformSeam.liveBlocks, live);
        if (existing) {
            EXPECT_EQ(ReadFile(path), kOldContents);
            EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
        } else {
            EXPECT_EQ(FolderNames(dir), std::vector<std::string>{});
        }
    }
}

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Writer, ReplacedFileKeepsItsPermissionBits) {
    auto record = SmallIndexed();
    const std::string dir = FreshFolder();
    const std::string path = dir + "/out.bmp";
    ASSERT_EQ(WritePath(record.get(), path).status, 0);
    const Bytes written = ReadFile(path);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask) << "a new file gets the mode a plain create gives";

    for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0755}}) {
        PutFile(path, kOldContents);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(WritePath(record.get(), path).status, 0);
        EXPECT_EQ(ModeOf(path), mode);
        EXPECT_EQ(ReadFile(path), written);
    }
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
}

TEST(Writer, ReadOnlyDestinationIsNotReplaced) {
    // A replacing rename would get round the protection; the write must fail
    // as opening the file would. Root ignores modes, so run as nobody.
    const std::string dir = FreshFolder();
    const std::string path = dir + "/out.bmp";
    PutFile(path, kOldContents);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    auto record = SmallIndexed();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        FILE* devnull = std::freopen("/dev/null", "w", stderr);
        (void)devnull;
        const int status = WriteBmpFile(kSilentProgress, path.c_str(), record.get());
        _exit(status == -3 ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_NE(WEXITSTATUS(wstatus), 2) << "cannot become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the write did not fail with -3";
    EXPECT_EQ(ReadFile(path), kOldContents);
    EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"out.bmp"});
}

struct LinkCase {
    const char* name;
    const char* link;      // made in the folder
    const char* linkText;  // what it points at
    const char* target;    // the file that must receive the image
    bool targetExists;
};

TEST(Writer, SymbolicLinkIsReplacedAtItsTarget) {
    const LinkCase cases[] = {
        {"relative", "link.bmp", "target.bmp", "target.bmp", true},
        {"absolute", "link.bmp", "", "target.bmp", true},
        {"from another folder", "sub/link.bmp", "../target.bmp", "target.bmp", true},
        {"into another folder", "link.bmp", "sub/target.bmp", "sub/target.bmp", true},
        {"chain of two", "link.bmp", "link2.bmp", "target.bmp", true},
        {"dangling", "link.bmp", "target.bmp", "target.bmp", false},
    };
    auto record = SmallIndexed();
    for (const LinkCase& c : cases) {
        const std::string dir = FreshFolder();
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        const std::string target = dir + "/" + c.target;
        if (c.targetExists) {
            FILE* f = std::fopen(target.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        const std::string linkText = c.linkText[0] != '\0' ? c.linkText : target;
        const std::string link = dir + "/" + c.link;
        ASSERT_EQ(symlink(linkText.c_str(), link.c_str()), 0) << c.name;
        const bool chain = std::string(c.name) == "chain of two";
        if (chain) {
            ASSERT_EQ(symlink("target.bmp", (dir + "/link2.bmp").c_str()), 0);
        }

        const auto out = WritePath(record.get(), link);
        EXPECT_EQ(out.status, 0) << c.name << out.console;
        struct stat info;
        ASSERT_EQ(lstat(link.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name << ": the link became a file";
        char text[4096] = {};
        ASSERT_GT(readlink(link.c_str(), text, sizeof text - 1), 0);
        EXPECT_EQ(std::string(text), linkText) << c.name;
        const Bytes got = ReadFile(target);
        EXPECT_EQ(got.size(), 54u + 8u + 8u) << c.name;
        // The links, the target and the folder "sub": nothing left behind.
        const size_t entries = FolderNames(dir).size() + FolderNames(dir + "/sub").size();
        EXPECT_EQ(entries, chain ? 4u : 3u) << c.name;
    }
}

TEST(Writer, DeviceIsWrittenInPlace) {
    auto record = SmallIndexed();
    const auto out = WritePath(record.get(), "/dev/null");
    EXPECT_EQ(out.status, 0) << out.console;
    struct stat info;
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(Writer, PipeIsWrittenInPlace) {
    const std::string dir = FreshFolder();
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string copy = dir + "/copy";
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        execl("/bin/sh", "sh", "-c", ("cat '" + fifo + "' > '" + copy + "'").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    auto record = SmallIndexed();
    const auto out = WritePath(record.get(), fifo);
    int wstatus = 0;
    waitpid(reader, &wstatus, 0);
    EXPECT_EQ(out.status, 0) << out.console;
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(ReadFile(copy).size(), 54u + 8u + 8u);
}

// A stream in memory: no descriptor, so the writer gives it each row as it
// is ready, as it would a pipe.
char* memoryBytes = nullptr;
size_t memorySize = 0;
FILE* OpenMemoryOutput(const char*, const char*) {
    return open_memstream(&memoryBytes, &memorySize);
}

// Leaves freed work memory of the sizes the writer asks for full of ones,
// so that padding the writer forgets to clear shows up.
void DirtyWorkMemory() {
    for (size_t size : {size_t{24}, size_t{3004}, size_t{1} << 20, (size_t{1} << 20) + 8192}) {
        void* block = WorkAlloc(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xFF, size);
        WorkFree(block);
    }
}

TEST(Writer, RowsInGroupsGiveTheSameFileAsRowByRow) {
    struct GroupCase {
        const char* name;
        PixelFormat format;
        uint32_t width, height;
    };
    // Heights past a group's rows and rows past a group's bytes, with and
    // without padding, for every row layout.
    const GroupCase cases[] = {
        {"24-bit, padded", FormatRGB, 7, 300},
        {"24-bit, rows of 150,000 bytes", FormatRGB, 50000, 30},
        {"8-bit, no padding", FormatGray, 8, 301},
        {"8-bit, long rows from the record", FormatGray, 5000, 1100},
        {"8-bit, rows of more than a group", FormatGray, 1200000, 3},
        {"8-bit, padded", FormatIndexed, 5, 300},
        {"1-bit, padded", FormatBW, 13, 300},
        {"1-bit, no padding", FormatBW, 32, 257},
        {"8-bit, padded, three groups", FormatIndexed, 3001, 700},
        {"1-bit, padded, three groups", FormatBW, 30001, 600},
        {"24-bit, large enough to have its space reserved", FormatRGB, 1701, 1700},
        {"two rows", FormatRGB, 3, 2},
    };
    const std::string path = FreshFolder() + "/out.bmp";
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t stride = c.width;
        if (c.format == FormatRGB) stride = 3 * c.width;
        if (c.format == FormatBW) stride = (c.width + 7) / 8;
        Bytes pixels(size_t{stride} * c.height);
        uint32_t seed = 12345;
        for (uint8_t& b : pixels) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        std::vector<RgbTriple> palette;
        if (c.format == FormatIndexed) palette = SixteenColours();
        auto record = MakeRecord(c.format, c.width, c.height, stride, pixels, palette);

        DirtyWorkMemory();
        std::remove(path.c_str());  // a new file, as most writes make
        ASSERT_EQ(WritePath(record.get(), path).status, 0);
        const Bytes grouped = ReadFile(path);
        // The same groups made on this thread alone.
        DirtyWorkMemory();
        platformSeam.refuseWorkers = true;
        ASSERT_EQ(WritePath(record.get(), path).status, 0);
        platformSeam.refuseWorkers = false;
        EXPECT_TRUE(ReadFile(path) == grouped);

        DirtyWorkMemory();
        platformSeam.openFile = &OpenMemoryOutput;
        const int status = WritePath(record.get(), path).status;
        platformSeam.openFile = nullptr;
        ASSERT_EQ(status, 0);
        const Bytes rowByRow(memoryBytes, memoryBytes + memorySize);
        std::free(memoryBytes);
        memoryBytes = nullptr;
        EXPECT_EQ(grouped.size(), rowByRow.size());
        EXPECT_TRUE(grouped == rowByRow);
        // And both pad with zeros, whatever the memory they were made in.
        const uint32_t taken = c.format == FormatRGB ? 3 * c.width : stride;
        const uint32_t rowLength = (taken + 3) / 4 * 4;
        const uint32_t offBits = grouped[10] | grouped[11] << 8 | grouped[12] << 16;
        size_t padding = 0;
        for (uint32_t k = 0; k < c.height && taken != rowLength; ++k)
            for (uint32_t b = taken; b < rowLength; ++b)
                padding += grouped.at(offBits + size_t{k} * rowLength + b) != 0;
        EXPECT_EQ(padding, 0u);
    }
}

TEST(WritePieces, PiecesGoOutInOrderBehindWhatTheStreamHolds) {
    const std::string path = FreshFolder() + "/pieces";
    // More pieces than one system call takes, of lengths 1 to 300.
    Bytes all;
    std::vector<Bytes> parts;
    for (uint32_t i = 0; i < 200; ++i) {
        parts.emplace_back(i % 300 + 1, static_cast<uint8_t>(i));
        all.insert(all.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<WritePiece> pieces;
    for (const Bytes& part : parts) pieces.push_back(WritePiece{part.data(), part.size()});
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("head", file);  // still in the stream's buffer
    EXPECT_TRUE(WritePieces(file, pieces.data(), pieces.size()));
    const WritePiece none{all.data(), 0};
    EXPECT_FALSE(WritePieces(file, &none, 1)) << "a piece of no bytes";
    std::fclose(file);
    EXPECT_EQ(ReadFile(path), Concat({Bytes{'h', 'e', 'a', 'd'}, all}));
}

}  // namespace
