// The codec only names what failed; the bridge prints the line. A failed
// read or write through the codec is silent, and its failure's line is the
// one the reporting call prints for the same path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp/reader.h"
#include "bmp/writer.h"
#include "bmp_builder.h"
#include "bridge/console_line.h"
#include "writer_fixture.h"

namespace {

using namespace testing_bmp;

// Swaps only the first %s for the path, so "X %s" with "a.bmp" gives "X a.bmp". This is text
// replacement, not printf: a format without %s comes back unchanged, and any other % sequence
// stays as it is.
std::string LineFor(const char* format, const std::string& path) {
    std::string line = format;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, path);
    return line;
}

TEST(FailureLines, CodecReadsNameTheFailureAndPrintNothing) {
    BmpRecipe pixels;
    pixels.width = 2;
    pixels.height = 2;
    // Two 24-bit pixels take 6 bytes, padded to 8 per row, so two rows need 16.
    pixels.data = Bytes(16, 7);
    Bytes shortData = Build(pixels);
    // Leaves 11 of the 16 pixel bytes: one whole row and 3 bytes of the next. The headers stay
    // intact, so the read gets as far as the pixel data before it fails.
    shortData.resize(shortData.size() - 5);
    BmpRecipe depth3 = pixels;
    // Changed on a copy, because the "none" case below still builds its good file from pixels.
    depth3.bits = 3;
    struct Case {
        const char* name;
        const char* file;  // null: no such file
        Bytes bytes;
        ReadFailure failure;
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, {}, ReadFailure::CannotOpen},
        {"header", "fl_header.bmp", Bytes{'B', 'M', 1, 2}, ReadFailure::Header},
        {"depth", "fl_depth.bmp", Build(depth3), ReadFailure::Format},
        {"data", "fl_data.bmp", shortData, ReadFailure::Data},
        {"none", "fl_good.bmp", Build(pixels), ReadFailure::None},
    };
    for (const Case& c : cases) {
        const std::string path = c.file != nullptr ? WriteFile(c.file, c.bytes)
                                                   : ScratchDir() + "/fl_missing.bmp";
        BitmapData* quiet = NewRecord();
        // Starts as None, so a failing case passes only if the reader itself stores the failure.
        ReadFailure failure = ReadFailure::None;
        ::testing::internal::CaptureStderr();
        const int status = ReadBmpFile(kSilentProgress, path.c_str(), quiet, &failure);
        // Fetching the text also ends the capture, which has to happen before the next one starts:
        // gtest allows one stderr capture at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(status, static_cast<int>(StatusOf(c.failure))) << c.name;

        // A second, fresh record keeps the reporting read independent of whatever the first read
        // left behind.
        BitmapData* told = NewRecord();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ReadBmpFileReporting(kSilentProgress, path.c_str(), told), status) << c.name;
        // Null when the failure has no line to print; the expected output is then empty.
        const char* format = LineOf(c.failure);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  format != nullptr ? LineFor(format, path) : "")
            << c.name;
        BitmapData::Destroy(quiet);
        BitmapData::Destroy(told);
    }
}

TEST(FailureLines, CodecWritesNameTheFailureAndPrintNothing) {
    // The cases below hold raw pointers from get(), so both records must outlive the loop.
    const RecordPtr rgb = MakeRecord(FormatRGB, 1, 1, 3, {1, 2, 3});
    const RecordPtr none = MakeRecord(FormatNone, 1, 1, 1, {1});
    struct Case {
        const char* name;
        const BitmapData* record;
        std::string path;
        WriteFailure failure;
        int status;
    };
    // Failing to open has a status of its own, while an unsupported format gives the general
    // Failed.
    const std::vector<Case> cases = {
        {"cannot open", rgb.get(), ScratchDir() + "/no such folder/fl.bmp", WriteFailure::CannotOpen,
         static_cast<int>(WriteStatus::CannotOpen)},
        {"format", none.get(), ScratchDir() + "/fl_format.bmp", WriteFailure::Format,
         static_cast<int>(WriteStatus::Failed)},
        {"written", rgb.get(), ScratchDir() + "/fl_written.bmp", WriteFailure::None,
         static_cast<int>(WriteStatus::Done)},
    };
    for (const Case& c : cases) {
        WriteFailure failure = WriteFailure::None;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(WriteBmpFile(kSilentProgress, c.path.c_str(), c.record, &failure), c.status)
            << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;

        ::testing::internal::CaptureStderr();
        // Same path as the silent write, so the "written" case also covers writing where a file
        // already exists.
        EXPECT_EQ(WriteBmpFileReporting(kSilentProgress, c.path.c_str(), c.record), c.status)
            << c.name;
        const char* format = LineOf(c.failure);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  format != nullptr ? LineFor(format, c.path) : "")
            << c.name;
    }
}

}  // namespace
