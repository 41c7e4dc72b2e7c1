// Stepping over row padding without a seek must leave the same outcome as
// the seek it replaces: the step's result and what the next read gets.
#include <gtest/gtest.h>

#include "bmp/stream.h"
#include "bmp_builder.h"
#include "platform/platform.h"

namespace {

struct Outcome {
    bool stepped;
    bool nextRead;
    int nextByte;
};

Outcome After(FILE* file, long at, uint32_t skip, bool useStep) {
    std::fseek(file, at, SEEK_SET);
    std::clearerr(file);
    Outcome o{};
    o.stepped = useStep ? StepForward(file, skip, IsRegularFile(file))
                        : std::fseek(file, static_cast<long>(skip), SEEK_CUR) == 0;
    unsigned char byte = 0;
    o.nextRead = std::fread(&byte, 1, 1, file) == 1;
    o.nextByte = o.nextRead ? byte : -1;
    return o;
}

TEST(StepForward, MatchesTheSeekOnRegularFilesAndStreams) {
    testing_bmp::Bytes bytes;
    for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>(i + 1));
    const std::string path = testing_bmp::WriteFile("step_forward.bin", bytes);
    FILE* regular = std::fopen(path.c_str(), "rb");
    FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(regular, nullptr);
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(IsRegularFile(regular));
    EXPECT_FALSE(IsRegularFile(memory));
    for (FILE* file : {regular, memory}) {
        for (long at = 0; at <= 11; ++at) {
            for (uint32_t skip = 0; skip <= 3; ++skip) {
                const Outcome seek = After(file, at, skip, false);
                const Outcome step = After(file, at, skip, true);
                SCOPED_TRACE("at " + std::to_string(at) + ", skip " + std::to_string(skip));
                EXPECT_EQ(step.stepped, seek.stepped);
                EXPECT_EQ(step.nextRead, seek.nextRead);
                EXPECT_EQ(step.nextByte, seek.nextByte);
            }
        }
    }
    std::fclose(regular);
    std::fclose(memory);
}

}  // namespace
