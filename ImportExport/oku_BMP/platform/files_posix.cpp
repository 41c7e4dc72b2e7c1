// POSIX file access: opening, moving, telling and the scattered read.
#include "platform/platform.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

FILE* OpenFileUtf8(const char* path, const char* mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (platformSeam.openFile != nullptr) return platformSeam.openFile(path, mode);
    return std::fopen(path, mode);
}

bool SeekFileTo(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    // A move to where the stream already is keeps its buffer and costs no
    // system call; a stream that cannot tell its position still moves.
    const off_t here = ftello(file);
    if (here >= 0 && static_cast<uint64_t>(here) == offset) return true;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool FilePosition(FILE* file, uint64_t* position) {
    const off_t here = ftello(file);
    if (here < 0) return false;
    *position = static_cast<uint64_t>(here);
    return true;
}

bool FileLength(FILE* file, uint64_t* length) {
    // A regular file tells its length without the two moves, each of which
    // costs a system call and the stream's buffer.
    if (IsRegularFile(file, length)) return true;
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

bool IsRegularFile(FILE* file, uint64_t* size) {
    const int descriptor = fileno(file);
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool RemoveFileUtf8(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return unlink(path) == 0 || errno == ENOENT;
}

bool ReadPiecesAt(FILE* file, uint64_t offset, const ReadPiece* pieces, size_t count,
                  uint64_t* got) {
    *got = 0;
    const int descriptor = fileno(file);
    if (descriptor < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    constexpr size_t kBatch = 1024;  // IOV_MAX of Linux and the BSDs
    iovec parts[kBatch];
    uint8_t scratch[256];  // pieces to step over all land here
    size_t next = 0;       // the first piece not yet wholly in `parts`
    size_t into = 0;       // bytes of it that are
    for (;;) {
        size_t used = 0;
        while (used < kBatch && next < count) {
            const size_t left = pieces[next].count - into;
            const bool skip = pieces[next].bytes == nullptr;
            const size_t take = skip ? std::min(left, sizeof scratch) : left;
            parts[used].iov_base =
                skip ? scratch : static_cast<uint8_t*>(pieces[next].bytes) + into;
            parts[used].iov_len = take;
            used += take != 0 ? 1 : 0;
            into += take;
            if (into == pieces[next].count) {
                ++next;
                into = 0;
            }
        }
        if (used == 0) return true;
        size_t first = 0;
        while (first < used) {
            const ssize_t read = preadv(descriptor, parts + first, static_cast<int>(used - first),
                                        static_cast<off_t>(offset));
            if (read < 0 && errno == EINTR) continue;
            // The end of the file, or a failure: the caller finds the bytes short.
            if (read <= 0) return true;
            offset += static_cast<uint64_t>(read);
            *got += static_cast<uint64_t>(read);
            size_t left = static_cast<size_t>(read);
            while (first < used && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (left != 0) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
    }
}
