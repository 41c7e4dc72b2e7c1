/*
 * Runs a read or a write and, when it reports a failure, puts that failure's line on standard
 * error. The format never reaches printf: it is split at its "%s", and the escaped path goes
 * between the halves through a fixed buffer. The status is returned unchanged either way.
 */
#include "bridge/console_line.h"

#include <cstdio>
#include <cstring>

#include "bmp/reader.h"
#include "bmp/writer.h"

namespace {

// Collects the line so that it reaches the unbuffered stream in few writes.
struct LineBuffer {
    char bytes[512];
    size_t used = 0;

    void Flush() {
        if (used != 0) std::fwrite(bytes, 1, used, stderr);
        used = 0;
    }
    void Put(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            // Flushes only when another byte needs room, so text of any length passes in pieces of
            // 512; the last piece waits for the caller's Flush.
            if (used == sizeof bytes) Flush();
            bytes[used++] = text[i];
        }
    }
};

void PutEscaped(LineBuffer* line, const char* path) {
    for (const char* at = path; *at != '\0'; ++at) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative, fall
        // below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(*at);
        // Four characters and the terminating null: 0x1B becomes \x1b.
        char escape[5];
        switch (byte) {
            case '\n': line->Put("\\n", 2); break;
            case '\r': line->Put("\\r", 2); break;
            case '\t': line->Put("\\t", 2); break;
            default:
                if (byte < 0x20u || byte == 0x7Fu) {
                    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(byte));
                    line->Put(escape, 4);
                } else {
                    line->Put(at, 1);
                }
        }
    }
}

}  // namespace

void PrintFailureLine(const char* format, const char* path) {
    if (format == nullptr) return;
    LineBuffer line;
    const char* mark = std::strstr(format, "%s");
    if (mark == nullptr) {
        line.Put(format, std::strlen(format));
    } else {
        line.Put(format, static_cast<size_t>(mark - format));
        PutEscaped(&line, path != nullptr ? path : "");
        line.Put(mark + 2, std::strlen(mark + 2));
    }
    line.Flush();
    std::fflush(stderr);
}

int ReadBmpFileReporting(const ProgressSink& progress, const char* path, BitmapData* record) {
    ReadFailure failure = ReadFailure::None;
    const int status = ReadBmpFile(progress, path, record, &failure);
    if (failure != ReadFailure::None) PrintFailureLine(LineOf(failure), path);
    return status;
}

int WriteBmpFileReporting(const ProgressSink& progress, const char* path,
                          const BitmapData* record) {
    // A cancelled write returns its status with this still None, so it prints nothing.
    WriteFailure failure = WriteFailure::None;
    const int status = WriteBmpFile(progress, path, record, &failure);
    if (failure != WriteFailure::None) PrintFailureLine(LineOf(failure), path);
    return status;
}
