// Runs the writer on hand-built records and looks at what it left on disk.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bmp/writer.h"
#include "bridge/console_line.h"
#include "bmp_builder.h"

namespace testing_bmp {

using RecordPtr = std::unique_ptr<BitmapData, void (*)(BitmapData*)>;

// A record as the reader would leave it: `pixels` top row first.
inline RecordPtr MakeRecord(PixelFormat format, uint32_t width, uint32_t height, uint32_t stride,
                            const Bytes& pixels, const std::vector<RgbTriple>& palette = {},
                            uint32_t resolution = 300) {
    BitmapData* record = NewRecord();
    uint8_t* block = static_cast<uint8_t*>(ZeroAlloc(pixels.size()));
    if (!pixels.empty()) std::memcpy(block, pixels.data(), pixels.size());
    Palette table;
    table.Clear();
    for (const RgbTriple& c : palette) table.Append(c);
    record->Assign(block, width, height, stride, resolution, format,
                   static_cast<uint32_t>(palette.size()), &table);
    return RecordPtr(record, &BitmapData::Destroy);
}

struct WriteOutcome {
    int status;
    std::string console;  // what the writer wrote on standard error
};

inline WriteOutcome WritePath(const BitmapData* record, const std::string& path,
                              const ProgressSink& progress) {
    WriteOutcome out;
    ::testing::internal::CaptureStderr();
    out.status = WriteBmpFileReporting(progress, path.c_str(), record);
    out.console = ::testing::internal::GetCapturedStderr();
    return out;
}

inline WriteOutcome WritePath(const BitmapData* record, const std::string& path,
                              ProgressRecorder* progress = nullptr) {
    ProgressRecorder own;
    return WritePath(record, path, (progress != nullptr ? progress : &own)->Sink());
}

// An empty folder of the test's own name in the scratch folder.
inline std::string FreshFolder() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("w_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string dir = ScratchDir() + "/" + name;
    const std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    return dir;
}

inline void PutFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The names in a folder, sorted; a leftover temporary file shows up here.
inline std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The 54 header bytes with the given fields; the rest are fixed.
inline Bytes Header(uint32_t fileSize, uint32_t offBits, uint32_t width, uint32_t height,
                    uint16_t bits, uint32_t ppm, uint32_t colors) {
    Bytes out{'B', 'M'};
    PutLe32(out, fileSize);
    PutLe32(out, 0);
    PutLe32(out, offBits);
    PutLe32(out, 40);
    PutLe32(out, width);
    PutLe32(out, height);
    PutLe16(out, 1);
    PutLe16(out, bits);
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, ppm);
    PutLe32(out, ppm);
    PutLe32(out, colors);
    PutLe32(out, 0);
    return out;
}

inline uint32_t Le32At(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace testing_bmp
