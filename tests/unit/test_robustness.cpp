// Damaged and hostile files, and memory that runs out: whatever happens, a
// read ends with a known status and its own console line, leaves the record
// as it was unless it succeeded, and leaves no block behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <string>
#include <vector>

#include "bridge/methods.h"
#include "bridge/script_functions.h"
#include "read_invariants.h"
#include "reader_fixture.h"
#include "writer_fixture.h"
#include "tiny_fixtures.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::CapturedConsole;
using testing_bmp::CheckedRead;
using testing_bmp::LuaFixture;
using testing_bmp::ProgressRecorder;
using testing_bmp::ReadAndCheck;
using testing_bmp::TinyFixture;
using testing_bmp::TinyFixtures;

// Restores the seam whatever a test changed in it.
struct SeamGuard {
    PlatformSeam saved = platformSeam;
    ~SeamGuard() { platformSeam = saved; }
};

CheckedRead Read(const ProgressSink& progress, const Bytes& bytes, CapturedConsole* console) {
    return ReadAndCheck(progress, bytes.data(), bytes.size(), false, console);
}

TEST(CorruptionSweep, EveryTruncationAndByteChangeKeepsTheInvariants) {
    SeamGuard guard;
    ProgressRecorder progress;
    CapturedConsole console;
    std::vector<std::string> faults;
    size_t reads = 0;
    auto check = [&](const TinyFixture& f, const Bytes& bytes, const std::string& what) {
        ++reads;
        const CheckedRead r = Read(progress.Sink(), bytes, &console);
        if (!r.fault.empty() && faults.size() < 20) faults.push_back(f.name + ", " + what + ": " + r.fault);
    };
    for (const TinyFixture& f : TinyFixtures()) {
        const CheckedRead intact = Read(progress.Sink(), f.bytes, &console);
        ASSERT_EQ(intact.status, 0) << f.name << ": " << intact.console;
        ASSERT_EQ(intact.fault, "") << f.name;
        for (size_t n = 0; n < f.bytes.size(); ++n)
            check(f, Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<long>(n)),
                  "cut to " + std::to_string(n) + " bytes");
        for (size_t at = 0; at < f.bytes.size(); ++at) {
            const uint8_t was = f.bytes[at];
            for (uint8_t value : {static_cast<uint8_t>(was ^ 0xFFu), uint8_t{0}, uint8_t{0x80},
                                  static_cast<uint8_t>(was + 1u)}) {
                Bytes changed = f.bytes;
                changed[at] = value;
                check(f, changed, "byte " + std::to_string(at) + " = " + std::to_string(value));
            }
        }
    }
    EXPECT_GT(reads, 1000u);
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

// Each allocation of a read fails in turn, in the order the reader makes
// them; each has its status and line.
struct AllocationStep {
    const char* block;
    int status;
    const char* line;
};

struct FaultCase {
    const char* fixture;
    std::vector<AllocationStep> steps;
};

TEST(FaultInjection, EachAllocationOfAReadFailsCleanly) {
    SeamGuard guard;
    ProgressRecorder progress;
    CapturedConsole console;
    const AllocationStep pixels{"pixel block", -4, "Memory full.\n"};
    const AllocationStep expansion{"expansion", -4, "Memory full.\n"};
    const AllocationStep working{"working block", -4, "Memory full.\n"};
    const AllocationStep rowBuffer{"row buffer", -1, "BMP READ DATA FAIL.\n"};
    const FaultCase cases[] = {
        {"8-bit", {pixels}},
        {"1-bit black-white", {pixels}},
        {"2-bit", {pixels, expansion}},
        {"4-bit", {pixels, expansion}},
        {"1-bit indexed", {pixels, expansion}},
        // Uncompressed top-down rows are read straight into their place.
        {"8-bit top-down", {pixels}},
        {"24-bit top-down", {pixels, rowBuffer}},
        {"1-bit indexed top-down", {pixels, expansion}},
        {"RLE8", {pixels}},
        // Top-down run-length files are decoded straight into place too.
        {"RLE8 top-down", {pixels}},
        {"RLE4", {pixels, expansion}},
        {"RLE4 top-down", {pixels, expansion}},
        {"24-bit", {pixels, rowBuffer}},
        {"16-bit", {pixels, working}},
        {"32-bit bit fields", {pixels, working}},
        // The coded kinds hold their data in a working block of their own.
        {"RLE24", {pixels, working}},
        {"RLE24 top-down", {pixels, working}},
        {"Huffman 1D", {pixels, working}},
        {"Huffman 1D indexed", {pixels, working, expansion}},
        {"64-bit", {pixels, working}},
    };
    const std::vector<TinyFixture> fixtures = TinyFixtures();
    for (const FaultCase& c : cases) {
        const Bytes* bytes = nullptr;
        for (const TinyFixture& f : fixtures)
            if (f.name == c.fixture) bytes = &f.bytes;
        ASSERT_NE(bytes, nullptr) << c.fixture;

        platformSeam.failAllocAt = 0;
        const uint64_t start = platformSeam.allocCalls;
        ASSERT_EQ(Read(progress.Sink(), *bytes, &console).status, 0) << c.fixture;
        EXPECT_EQ(platformSeam.allocCalls - start, c.steps.size()) << c.fixture << ": allocations";

        for (size_t k = 0; k < c.steps.size(); ++k) {
            platformSeam.failAllocAt = platformSeam.allocCalls + 1 + k;
            const CheckedRead r = Read(progress.Sink(), *bytes, &console);
            platformSeam.failAllocAt = 0;
            EXPECT_EQ(r.fault, "") << c.fixture << ", " << c.steps[k].block;
            EXPECT_EQ(r.status, c.steps[k].status) << c.fixture << ", " << c.steps[k].block;
            EXPECT_EQ(r.console, c.steps[k].line) << c.fixture << ", " << c.steps[k].block;
        }
    }
}

// A file far shorter than the rows its header declares fails as the read of
// the rows would, before a block of the declared size is asked for.
struct HostileCase {
    const char* name;
    BmpRecipe recipe;
    int status;
    std::string line;
    bool allocates;  // whether the pixel block is still obtained
};

BmpRecipe Declared(uint16_t bits, uint32_t width, int32_t height, Bytes data) {
    BmpRecipe s;
    s.bits = bits;
    s.width = width;
    s.height = height;
    if (bits <= 8) s.palette = testing_bmp::GrayTable(2);
    s.data = std::move(data);
    return s;
}

std::vector<HostileCase> HostileCases() {
    const std::string dataFail = "BMP READ DATA FAIL.\n";
    const std::string memoryFull = "Memory full.\n";
    const std::string masksFail = std::string("Error: can't read file '") + testing_bmp::kMemoryPath + "'\n";
    BmpRecipe masksMissing = Declared(16, 300, 300, {});
    masksMissing.compression = 3;
    BmpRecipe masks8 = Declared(8, 600, 600, Bytes(16, 0));
    masks8.compression = 3;
    masks8.withMasks = true;
    BmpRecipe farOffset = Declared(8, 4, 1, Bytes(4, 1));
    farOffset.offBits = 1000000;
    farOffset.data.clear();
    return {
        {"8-bit rows, 3.6 GB declared", Declared(8, 60000, 60000, Bytes(64, 1)), -1, dataFail, false},
        {"8-bit, top-down", Declared(8, 60000, -60000, Bytes(64, 1)), -1, dataFail, false},
        {"1-bit rows", Declared(1, 0x7FFFFFFF, 8, Bytes(64, 1)), -1, dataFail, false},
        {"24-bit rows", Declared(24, 30000, 30000, Bytes(64, 1)), -1, dataFail, false},
        {"16-bit block", Declared(16, 30000, 30000, Bytes(64, 1)), -1, dataFail, false},
        {"32-bit block", Declared(32, 20000, 20000, Bytes(64, 1)), -1, dataFail, false},
        {"32-bit block beyond 32 bits", Declared(32, 20000, 60000, {}), -4, memoryFull, false},
        {"data offset beyond the end", farOffset, -1, dataFail, false},
        // The checks that come first keep their place.
        {"16-bit, masks missing", masksMissing, -3, masksFail, true},
        {"8-bit, compression 3", masks8, -1, "Unsupported compresion of BMP file.\n", true},
        {"8-bit, 3 x 2 without its last padding", Declared(8, 3, 2, Bytes{1, 2, 3, 0, 4, 5, 6}), 0,
         "", true},
        {"24-bit, 1 x 2 without its last padding", Declared(24, 1, 2, Bytes{1, 2, 3, 0, 4, 5, 6}), 0,
         "", true},
        {"16-bit, 1 x 2 without its last padding", Declared(16, 1, 2, Bytes{1, 2, 0, 0, 3, 4}), -1,
         dataFail, false},
    };
}

TEST(HostileSizes, ShortFilesFailBeforeTheBlockIsObtained) {
    SeamGuard guard;
    ProgressRecorder progress;
    CapturedConsole console;
    for (const HostileCase& c : HostileCases()) {
        const uint64_t before = platformSeam.allocCalls;
        const CheckedRead r = Read(progress.Sink(), Build(c.recipe), &console);
        EXPECT_EQ(r.fault, "") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.console, c.line) << c.name;
        EXPECT_EQ(platformSeam.allocCalls != before, c.allocates) << c.name;
    }
}

TEST(HostileSizes, DiskFilesAreMeasuredToo) {
    // The same check on a real file: its length comes from the platform layer.
    auto out = testing_bmp::ReadPath(
        testing_bmp::WriteFile("hostile24.bmp", Build(Declared(24, 30000, 30000, Bytes(64, 1)))));
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.console, "BMP READ DATA FAIL.\n");
}

}  // namespace

namespace script_faults {

// FromBMP, a look at the image, ToBMP over an existing file and Delete, as a
// script runs them, with each allocation failing in turn: each failure shows
// as the status text of its function, nothing is left behind, and the file
// that was at the destination is still there, byte for byte.
const char kCycle[] =
    "texts = {}\n"
    "local image = FromBMP(source)\n"
    "if image then\n"
    "  image:Width() image:GetColor(0, 0)\n"
    "  written = ToBMP(image, destination)\n"
    "  image:Delete()\n"
    "end\n";

struct ScriptHost {
    LuaFixture lua;
    ScriptHost() {
        lua_register(lua.L, "FromBMP", FromBMP);
        lua_register(lua.L, "ToBMP", ToBMP);
        luaL_newmetatable(lua.L, "LBitmapData");
        FillImageMetatable(lua.L, -1);
        lua_pop(lua.L, 1);
    }
    void Set(const char* name, const std::string& value) {
        lua_pushstring(lua.L, value.c_str());
        lua_setglobal(lua.L, name);
    }
    std::vector<std::string> Run() {
        lua.ClearTexts();
        ::testing::internal::CaptureStderr();
        const int failed = luaL_dostring(lua.L, kCycle);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(failed, 0) << (failed != 0 ? lua_tostring(lua.L, -1) : "");
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        std::vector<std::string> statuses;  // the texts other than progress
        for (const std::string& t : lua.Texts())
            if (t.find(":%") == std::string::npos) statuses.push_back(t);
        return statuses;
    }
};

void PutBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(FaultInjection, EachAllocationOfAScriptedReadAndWriteFailsCleanly) {
    SeamGuard guard;
    const std::string dir = testing_bmp::ScratchDir();
    const Bytes old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    const std::vector<std::string> ok = {"FromBMP:OK", "ToBMP:OK"};
    const std::vector<std::string> readFailed = {"FromBMP:FAIL"};
    const std::vector<std::string> writeFailed = {"FromBMP:OK", "ToBMP:FAIL"};
    for (const TinyFixture& f : TinyFixtures()) {
        ScriptHost host;
        std::string file;
        for (char c : f.name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        const std::string source = dir + "/fault-" + file + ".bmp";
        const std::string destination = dir + "/fault-" + file + ".out.bmp";
        PutBytes(source, f.bytes);
        host.Set("source", source);
        host.Set("destination", destination);

        platformSeam.failAllocAt = 0;
        const int64_t live = platformSeam.liveBlocks;
        const uint64_t start = platformSeam.allocCalls;
        PutBytes(destination, old);
        ASSERT_EQ(host.Run(), ok) << f.name;
        const uint64_t allocations = platformSeam.allocCalls - start;
        ASSERT_NE(testing_bmp::ReadFile(destination), old) << f.name;

        size_t writeFailures = 0;
        for (uint64_t k = 1; k <= allocations; ++k) {
            PutBytes(destination, old);
            platformSeam.failAllocAt = platformSeam.allocCalls + k;
            const std::vector<std::string> texts = host.Run();
            platformSeam.failAllocAt = 0;
            const std::string what = f.name + ", allocation " + std::to_string(k);
            EXPECT_TRUE(texts == readFailed || texts == writeFailed) << what << ": " << texts.size();
            if (texts == writeFailed) ++writeFailures;
            EXPECT_EQ(testing_bmp::ReadFile(destination), old) << what;
            EXPECT_EQ(platformSeam.liveBlocks, live) << what;
        }
        EXPECT_GT(writeFailures, 0u) << f.name << ": no allocation of the write failed";
    }
}

}  // namespace script_faults

namespace full_disk {

// A write that the file-size limit stops part way, at each of these points
// of the file (a full disk stops it the same way): the write fails, and the
// file that was at the destination is still there, byte for byte, with no
// temporary file beside it. The limit holds in a child process only.
struct CutCase {
    const char* where;
    uint64_t limit;  // bytes the process may write into one file
};

// Runs the write in a child under the limit; the child's exit code is the
// write's status (0 done, 1 for -1, 2 for anything else).
int WriteUnderLimit(const BitmapData* record, const std::string& path, uint64_t limit) {
    const pid_t child = fork();
    if (child < 0) return -100;
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(3);
        const int status = WriteBmpFile(kSilentProgress, path.c_str(), record);
        _exit(status == 0 ? 0 : status == -1 ? 1 : 2);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return -101;
    return WEXITSTATUS(wstatus);
}

TEST(FullDisk, AWriteStoppedPartWayKeepsTheOldFile) {
    const Bytes old(100, 'x');
    const Bytes indexedPixels(40 * 30, 7);
    const Bytes rgbPixels(40 * 30 * 3, 9);
    const std::vector<RgbTriple> table(16, RgbTriple{1, 2, 3});
    struct Image {
        const char* name;
        testing_bmp::RecordPtr record;
        uint64_t size;  // of the whole file
    } images[] = {
        {"indexed", testing_bmp::MakeRecord(FormatIndexed, 40, 30, 40, indexedPixels, table),
         54 + 16 * 4 + 40 * 30},
        {"rgb", testing_bmp::MakeRecord(FormatRGB, 40, 30, 120, rgbPixels), 54 + 120 * 30},
    };
    for (const Image& image : images) {
        const CutCase cuts[] = {
            {"within the header", 20},
            {"within the rows", image.size / 2},
            {"one byte short", image.size - 1},
        };
        for (const CutCase& cut : cuts) {
            const std::string what = std::string(image.name) + ", " + cut.where;
            const std::string dir = testing_bmp::FreshFolder();
            const std::string path = dir + "/out.bmp";
            testing_bmp::PutFile(path, old);
            EXPECT_EQ(WriteUnderLimit(image.record.get(), path, cut.limit), 1) << what;
            EXPECT_EQ(testing_bmp::ReadFile(path), old) << what;
            EXPECT_EQ(testing_bmp::FolderNames(dir), std::vector<std::string>{"out.bmp"}) << what;
        }
        // With room for the whole file the write goes through.
        const std::string dir = testing_bmp::FreshFolder();
        const std::string path = dir + "/out.bmp";
        testing_bmp::PutFile(path, old);
        EXPECT_EQ(WriteUnderLimit(image.record.get(), path, image.size), 0) << image.name;
        EXPECT_EQ(testing_bmp::ReadFile(path).size(), image.size) << image.name;
    }
}

}  // namespace full_disk
