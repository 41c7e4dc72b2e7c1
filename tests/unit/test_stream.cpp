// Stepping over row padding: on a regular file the outcome is that of the
// seek it replaces (the step's result and what the next read gets); on a
// stream that cannot seek, a pipe among them, the bytes are read past.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bmp/stream.h"
#include "bmp_builder.h"
#include "platform/platform.h"

namespace {

struct Outcome {
    bool stepped;
    bool nextRead;
    int nextByte;
};

Outcome StepThenRead(FILE* file, uint32_t skip, bool useStep) {
    Outcome o{};
    o.stepped = useStep ? StepForward(file, skip, IsRegularFile(file))
                        : std::fseek(file, static_cast<long>(skip), SEEK_CUR) == 0;
    unsigned char byte = 0;
    o.nextRead = std::fread(&byte, 1, 1, file) == 1;
    o.nextByte = o.nextRead ? byte : -1;
    return o;
}

Outcome After(FILE* file, long at, uint32_t skip, bool useStep) {
    std::fseek(file, at, SEEK_SET);
    std::clearerr(file);
    return StepThenRead(file, skip, useStep);
}

// A pipe that holds `bytes` from `at` on, its writing end closed.
FILE* PipeFrom(const testing_bmp::Bytes& bytes, long at) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    const size_t start = static_cast<size_t>(at) < bytes.size() ? static_cast<size_t>(at) : bytes.size();
    const size_t length = bytes.size() - start;
    const bool written = length == 0 || write(ends[1], bytes.data() + start, length) == static_cast<ssize_t>(length);
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return nullptr;
    }
    return fdopen(ends[0], "rb");
}

class StepForwardTest : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>(i + 1));
    }
    testing_bmp::Bytes bytes;
};

TEST_F(StepForwardTest, MatchesTheSeekOnRegularFiles) {
    const std::string path = testing_bmp::WriteFile("step_forward.bin", bytes);
    FILE* regular = std::fopen(path.c_str(), "rb");
    ASSERT_NE(regular, nullptr);
    EXPECT_TRUE(IsRegularFile(regular));
    for (long at = 0; at <= 11; ++at) {
        for (uint32_t skip = 0; skip <= 3; ++skip) {
            const Outcome seek = After(regular, at, skip, false);
            const Outcome step = After(regular, at, skip, true);
            SCOPED_TRACE("at " + std::to_string(at) + ", skip " + std::to_string(skip));
            EXPECT_EQ(step.stepped, seek.stepped);
            EXPECT_EQ(step.nextRead, seek.nextRead);
            EXPECT_EQ(step.nextByte, seek.nextByte);
        }
    }
    std::fclose(regular);
}

// A pipe refuses every seek, even one of no bytes; the step reads past the
// bytes instead, and meeting the end leaves the failure to the next read.
TEST_F(StepForwardTest, ReadsPastTheBytesOfPipesAndMemoryStreams) {
    FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(IsRegularFile(memory));
    for (long at = 0; at <= 11; ++at) {
        for (uint32_t skip = 0; skip <= 3; ++skip) {
            SCOPED_TRACE("at " + std::to_string(at) + ", skip " + std::to_string(skip));
            const uint64_t next = static_cast<uint64_t>(at) + skip;
            const int expected = next < bytes.size() ? bytes[next] : -1;
            FILE* piped = PipeFrom(bytes, at);
            ASSERT_NE(piped, nullptr);
            EXPECT_FALSE(IsRegularFile(piped));
            const Outcome fromPipe = StepThenRead(piped, skip, true);
            std::fclose(piped);
            const Outcome fromMemory = After(memory, at, skip, true);
            for (const Outcome& o : {fromPipe, fromMemory}) {
                EXPECT_TRUE(o.stepped);
                EXPECT_EQ(o.nextByte, expected);
            }
        }
    }
    std::fclose(memory);
}

}  // namespace
