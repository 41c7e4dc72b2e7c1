// The byte source gives the same bytes from every kind of stream: a regular
// file, a memory stream, a pipe (which cannot seek) and bytes in memory; and
// the reader gives the same image from a named pipe as from the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bmp/byte_source.h"
#include "reader_fixture.h"
#include "tiny_fixtures.h"
#include "memory_source.h"

namespace {

using testing_bmp::Bytes;

enum class Kind { Regular, MemoryStream, Pipe, Memory };

// More than two buffers' worth, every byte telling its offset apart.
Bytes Pattern() {
    Bytes bytes(3 * kSourceBufferBytes + 123);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

struct Opened {
    FILE* file = nullptr;
    bool piped = false;
    ByteSource source;

    Opened(Kind kind, Bytes& bytes, const std::string& path) {
        switch (kind) {
            case Kind::Regular: file = std::fopen(path.c_str(), "rb"); break;
            case Kind::MemoryStream: file = fmemopen(bytes.data(), bytes.size(), "rb"); break;
            case Kind::Pipe:
                file = popen(("cat '" + path + "'").c_str(), "r");
                piped = true;
                break;
            case Kind::Memory: OpenMemorySource(&source, bytes.data(), bytes.size()); return;
        }
        EXPECT_NE(file, nullptr);
        OpenStreamSource(&source, file);
    }
    ~Opened() {
        CloseSource(&source);
        if (file == nullptr) return;
        if (piped)
            pclose(file);
        else
            std::fclose(file);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

TEST(ByteSource, EveryKindOfStreamGivesTheSameBytes) {
    Bytes bytes = Pattern();
    const std::string path = testing_bmp::WriteFile("byte_source.bin", bytes);
    const auto at = [&bytes](uint64_t offset, size_t n) {
        return Bytes(bytes.begin() + static_cast<long>(offset),
                     bytes.begin() + static_cast<long>(offset + n));
    };
    for (Kind kind : {Kind::Regular, Kind::MemoryStream, Kind::Pipe, Kind::Memory}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        Opened in(kind, bytes, path);
        ByteSource* s = &in.source;
        Bytes got(2 * kSourceBufferBytes);

        ASSERT_TRUE(SourceRead(s, got.data(), 2));
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), at(0, 2));
        // Forward over a gap, then back inside what was just read.
        ASSERT_TRUE(SourceSeek(s, 26));
        ASSERT_TRUE(SourceRead(s, got.data(), 12));
        ASSERT_TRUE(SourceSeek(s, 30));
        ASSERT_TRUE(SourceRead(s, got.data(), 4));
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), at(30, 4));
        // Byte by byte across the end of the first buffer.
        ASSERT_TRUE(SourceSeek(s, kSourceBufferBytes - 50));
        for (size_t i = 0; i < 100; ++i)
            ASSERT_EQ(SourceByte(s), bytes[kSourceBufferBytes - 50 + i]) << i;
        // Padding stepped over, a span from the buffer, a read past a buffer.
        SourceSkip(s, 3);
        const uint8_t* span = SourceTake(s, 1000);
        ASSERT_NE(span, nullptr);
        EXPECT_EQ(Bytes(span, span + 1000), at(kSourceBufferBytes + 53, 1000));
        ASSERT_TRUE(SourceRead(s, got.data(), kSourceBufferBytes + 10));
        EXPECT_EQ(Bytes(got.begin(), got.begin() + kSourceBufferBytes + 10),
                  at(kSourceBufferBytes + 1053, kSourceBufferBytes + 10));
        EXPECT_EQ(SourceOffset(s), 2 * kSourceBufferBytes + 1063);
        // The last bytes, then the end: short reads fail, moves past it do not.
        ASSERT_TRUE(SourceSeek(s, bytes.size() - 3));
        EXPECT_FALSE(SourceRead(s, got.data(), 4));
        ASSERT_TRUE(SourceSeek(s, bytes.size() + 10));
        EXPECT_EQ(SourceByte(s), -1);
        EXPECT_EQ(SourceTake(s, 1), nullptr);
        EXPECT_FALSE(SourceRead(s, got.data(), 0)) << "a read of nothing counts as failed";
    }
}

// Scattered reads: pieces filled in file order wherever they lie, gaps of
// every length stepped over, what the buffer held and what lies past it
// alike; the plain reads after them go on where they ended.
TEST(ByteSource, PiecesTakeTheNextBytesInOrderOnEveryKindOfStream) {
    Bytes bytes = Pattern();
    const std::string path = testing_bmp::WriteFile("byte_source_pieces.bin", bytes);
    for (Kind kind : {Kind::Regular, Kind::MemoryStream, Kind::Pipe, Kind::Memory}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        Opened in(kind, bytes, path);
        ByteSource* s = &in.source;
        Bytes head(10);
        ASSERT_TRUE(SourceRead(s, head.data(), head.size()));
        // Two rows' worth placed back to front, as a bottom-up file's rows land.
        Bytes got(2 * kSourceBufferBytes);
        const size_t row = kSourceBufferBytes - 5;
        const ReadPiece pieces[] = {
            {got.data() + row, 7},  {nullptr, 3},       {got.data() + row + 7, row - 7},
            {nullptr, 1000},        {got.data(), row},  {nullptr, 0},
        };
        ASSERT_TRUE(SourceReadPieces(s, pieces, sizeof pieces / sizeof pieces[0]));
        Bytes expected(bytes.begin() + 10 + row + 1003, bytes.begin() + 10 + 2 * row + 1003);
        const Bytes first(bytes.begin() + 10, bytes.begin() + 17);
        const Bytes rest(bytes.begin() + 20, bytes.begin() + 20 + static_cast<long>(row - 7));
        expected.insert(expected.end(), first.begin(), first.end());
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(2 * row)), expected);
        const uint64_t end = 10 + 2 * row + 1003;
        EXPECT_EQ(SourceOffset(s), end);
        ASSERT_TRUE(SourceRead(s, head.data(), head.size()));
        EXPECT_EQ(head, Bytes(bytes.begin() + static_cast<long>(end),
                              bytes.begin() + static_cast<long>(end) + 10));
        // Pieces that run past the end fail.
        const uint64_t left = bytes.size() - SourceOffset(s);
        const ReadPiece past[] = {{nullptr, 1}, {got.data(), static_cast<size_t>(left)}};
        EXPECT_FALSE(SourceReadPieces(s, past, 2));
    }
}

// Writes `bytes` into the named pipe from a child, as a program would.
pid_t FeedPipe(const std::string& fifo, const Bytes& bytes) {
    const pid_t child = fork();
    if (child == 0) {
        FILE* out = std::fopen(fifo.c_str(), "wb");
        if (out == nullptr) _exit(1);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        _exit(0);
    }
    return child;
}

TEST(ByteSource, EveryKindOfFileReadsFromANamedPipe) {
    const std::string fifo = testing_bmp::ScratchDir() + "/reader.fifo";
    for (const testing_bmp::TinyFixture& f : testing_bmp::TinyFixtures()) {
        const testing_bmp::ReadOutcome fromFile = testing_bmp::ReadBytes(f.bytes);
        ::unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t child = FeedPipe(fifo, f.bytes);
        ASSERT_GT(child, 0);
        const testing_bmp::ReadOutcome fromPipe = testing_bmp::ReadPath(fifo);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(fromPipe.status, 0) << f.name << ": " << fromPipe.console;
        EXPECT_EQ(fromFile.status, 0) << f.name;
        if (fromPipe.status != 0 || fromFile.status != 0) continue;
        const BitmapData& a = *fromFile.record;
        const BitmapData& b = *fromPipe.record;
        EXPECT_EQ(b.format, a.format) << f.name;
        EXPECT_EQ(b.width, a.width) << f.name;
        EXPECT_EQ(b.height, a.height) << f.name;
        ASSERT_EQ(b.stride, a.stride) << f.name;
        EXPECT_EQ(Bytes(b.pixels, b.pixels + size_t{b.stride} * b.height),
                  Bytes(a.pixels, a.pixels + size_t{a.stride} * a.height))
            << f.name;
    }
    ::unlink(fifo.c_str());
}

}  // namespace
