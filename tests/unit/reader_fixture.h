// Runs the reader on bytes written to a scratch file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bmp/reader.h"
#include "bridge/console_line.h"
#include "bmp_builder.h"

namespace testing_bmp {

struct ReadOutcome {
    int status = 0;
    std::string console;      // what the reader wrote on standard error
    BitmapData* record = nullptr;

    ReadOutcome() = default;
    ReadOutcome(const ReadOutcome&) = delete;
    ReadOutcome& operator=(const ReadOutcome&) = delete;
    ReadOutcome(ReadOutcome&& other) noexcept
        : status(other.status), console(std::move(other.console)), record(other.record) {
        other.record = nullptr;
    }
    ~ReadOutcome() { BitmapData::Destroy(record); }

    Bytes Row(uint32_t y) const {
        const uint8_t* start = record->pixels + static_cast<size_t>(y) * record->stride;
        return Bytes(start, start + record->stride);
    }
};

inline ReadOutcome ReadPath(const std::string& path, ProgressRecorder* progress = nullptr) {
    ProgressRecorder own;
    ReadOutcome out;
    out.record = NewRecord();
    ::testing::internal::CaptureStderr();
    out.status = ReadBmpFileReporting((progress != nullptr ? progress : &own)->Sink(), path.c_str(),
                             out.record);
    out.console = ::testing::internal::GetCapturedStderr();
    return out;
}

// The scratch file of the running test, named after its suite and test so
// that tests run in parallel never share one.
inline std::string TestFileName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".bmp";
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// A console line with its %s replaced by the path of that scratch file.
inline std::string LineForTestFile(std::string line) {
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, ScratchDir() + "/" + TestFileName());
    return line;
}

inline ReadOutcome ReadBytes(const Bytes& bytes, ProgressRecorder* progress = nullptr) {
    return ReadPath(WriteFile(TestFileName(), bytes), progress);
}

// One way a read must fail: its status and console line (%s: the path).
struct ReadFailureCase {
    const char* name;
    Bytes bytes;
    int status;
    std::string line;
};

inline Bytes Truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Each case fails with its status and line, leaves the record untouched and
// keeps no block but the record.
inline void ExpectReadFailures(const std::vector<ReadFailureCase>& cases) {
    for (const ReadFailureCase& c : cases) {
        const int64_t live = platformSeam.liveBlocks;
        auto out = ReadBytes(c.bytes);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.console, LineForTestFile(c.line)) << c.name;
        EXPECT_EQ(out.record->format, FormatNone) << c.name;
        EXPECT_EQ(out.record->pixels, nullptr) << c.name;
        EXPECT_EQ(platformSeam.liveBlocks, live + 1) << c.name;
    }
}

}  // namespace testing_bmp
