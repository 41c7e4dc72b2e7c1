// Reference files kept in the repository, and the report of live peers.
//
// A verdict rests only on what we ship: pixels that a peer once gave and
// that we judged right are kept under tests/references (OKU_REFERENCES). A
// peer run now (ImageMagick, Pillow, libtiff) only adds a line to the
// report in OKU_PEER_REPORT, one file per test, which scripts/peer-report.sh
// prints after the run: a peer that refuses, differs or is missing never
// fails a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bmp_builder.h"

namespace testing_bmp {

// The folder of reference files; empty when the tree does not say.
inline std::string ReferenceDir() {
    const char* dir = std::getenv("OKU_REFERENCES");
    return dir != nullptr ? dir : "";
}

// A reference file's bytes; empty (with a test failure) when it is missing,
// since a reference that went missing must not pass quietly.
inline Bytes ReadReference(const std::string& name) {
    const std::string dir = ReferenceDir();
    if (dir.empty()) {
        ADD_FAILURE() << "OKU_REFERENCES is not set: run the tests through ctest";
        return {};
    }
    Bytes bytes = ReadFile(dir + "/" + name);
    if (bytes.empty()) ADD_FAILURE() << "reference file missing or empty: " << dir << "/" << name;
    return bytes;
}

// Whether this run remakes the reference files (OKU_WRITE_REFERENCES=1)
// instead of holding our reads to them. A test remakes a reference only
// where the live peer agrees with us, and fails otherwise.
inline bool WritingReferences() {
    const char* flag = std::getenv("OKU_WRITE_REFERENCES");
    return flag != nullptr && std::string(flag) == "1";
}

// Writes a reference file (and its folder); false, with a test failure,
// when it cannot.
inline bool WriteReference(const std::string& name, const Bytes& bytes) {
    const std::string path = ReferenceDir() + "/" + name;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) ADD_FAILURE() << "cannot write reference file " << path;
    return ok;
}

// Whether live peers are asked in this run (the release tree sets the
// report folder; the sanitizer and memcheck trees do not).
inline bool PeerReportWanted() { return std::getenv("OKU_PEER_REPORT") != nullptr; }

// Verdicts of a report line.
inline const char* const kAgree = "agree";
inline const char* const kDiffer = "differ";
inline const char* const kRefused = "refused";
inline const char* const kMissing = "missing";

// Adds one line to this test's report file: verdict, peer, subject and a
// detail (the first differing pixel, the peer's complaint). The file is
// named after the running test and started afresh by its first line.
inline void ReportPeer(const char* verdict, const std::string& peer, const std::string& subject,
                       const std::string& detail = "") {
    const char* dir = std::getenv("OKU_PEER_REPORT");
    if (dir == nullptr) return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr
                           ? std::string(info->test_suite_name()) + "." + info->name()
                           : std::string("unit");
    for (char& c : name)
        if (c == '/') c = '_';
    static std::string started;
    const bool first = started != name;
    started = name;
    const std::string path = std::string(dir) + "/" + name + ".tsv";
    FILE* f = std::fopen(path.c_str(), first ? "w" : "a");
    if (f == nullptr) return;
    std::string clean = detail;
    for (char& c : clean)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    std::fprintf(f, "%s\t%s\t%s\t%s\n", verdict, peer.c_str(), subject.c_str(), clean.c_str());
    std::fclose(f);
}

// The first byte where two byte strings differ, as a text; empty when they
// agree.
inline std::string FirstByteDifference(const Bytes& want, const Bytes& got) {
    const size_t common = want.size() < got.size() ? want.size() : got.size();
    for (size_t i = 0; i < common; ++i)
        if (want[i] != got[i])
            return "byte " + std::to_string(i) + ": expected " + std::to_string(want[i]) + ", got " +
                   std::to_string(got[i]);
    if (want.size() != got.size())
        return "size " + std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size());
    return "";
}

// The first place where two RGB byte strings (top row first, `width`
// pixels a row) differ, as a text; empty when they agree.
inline std::string FirstDifference(const Bytes& want, const Bytes& got, uint32_t width) {
    if (want.size() != got.size())
        return "size " + std::to_string(got.size()) + " bytes, expected " +
               std::to_string(want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == got[i]) continue;
        const size_t pixel = i / 3;
        const size_t at = pixel * 3;
        char text[160];
        std::snprintf(text, sizeof text, "pixel (%zu, %zu): expected %u %u %u, got %u %u %u",
                      width != 0 ? pixel % width : pixel, width != 0 ? pixel / width : 0,
                      want[at], want[at + 1], want[at + 2], got[at], got[at + 1], got[at + 2]);
        return text;
    }
    return "";
}

}  // namespace testing_bmp
