#include "bmp/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// What the first read of a file larger than the buffer asks for: enough for
// the headers and colour table of any common file.
constexpr size_t kHeadBytes = size_t{4} << 10;

// Counts what a read of the stream brought; an error (not the end) is kept
// with its errno for the caller to tell a folder from a short file.
size_t ReadStream(ByteSource* s, void* into, size_t count) {
    const size_t got = std::fread(into, 1, count, s->file);
    s->streamAt += got;
    if (got < count && std::ferror(s->file) != 0 && !s->readFailed) {
        s->readFailed = true;
        s->readError = errno;
    }
    return got;
}

// Brings the stream to `offset`: a seek where it can move, else reading
// forward into the free part of the buffer.
bool MoveStreamTo(ByteSource* s, uint64_t offset) {
    if (s->streamAt == offset) return true;
    if (s->movable) {
        if (!SeekFileTo(s->file, offset)) return false;
        s->streamAt = offset;
        return true;
    }
    if (offset < s->streamAt || s->filled >= s->capacity) return false;
    uint8_t* scratch = s->buffer + s->filled;
    const size_t room = s->capacity - s->filled;
    while (s->streamAt < offset) {
        const uint64_t left = offset - s->streamAt;
        const size_t chunk = left < room ? static_cast<size_t>(left) : room;
        if (ReadStream(s, scratch, chunk) < chunk) return false;
    }
    return true;
}

// Makes the window hold the `need` bytes from the position (need <=
// capacity); false when the source ends first.
bool Fill(ByteSource* s, size_t need) {
    if (s->at <= s->filled && need <= s->filled - s->at) return true;
    if (s->file == nullptr) return false;
    const uint64_t position = SourceOffset(s);
    size_t keep = 0;
    if (s->at < s->filled) {
        keep = s->filled - static_cast<size_t>(s->at);
        std::memmove(s->buffer, s->buffer + static_cast<size_t>(s->at), keep);
    }
    s->origin = position;
    s->at = 0;
    s->filled = keep;
    if (!MoveStreamTo(s, position + keep)) return false;
    size_t want = s->movable ? s->capacity - keep : need - keep;
    // The first read of a large file brings the headers only: its rows then
    // go past the buffer into place instead of being copied out of it.
    if (position == 0 && keep == 0 && s->regular && s->length > s->capacity)
        want = std::max(need, kHeadBytes);
    // Not past a known end: the read that would only find the end is saved.
    const uint64_t next = position + keep;
    if (s->lengthKnown && s->length >= next && s->length - next < want &&
        s->length - next >= need - keep)
        want = static_cast<size_t>(s->length - next);
    s->filled += ReadStream(s, s->buffer + keep, want);
    return need <= s->filled;
}

}  // namespace

void OpenStreamSource(ByteSource* s, FILE* file) {
    std::memset(s, 0, sizeof *s);
    s->file = file;
    s->regular = IsRegularFile(file, &s->length);
    s->lengthKnown = s->regular || FileLength(file, &s->length);
    s->movable = s->lengthKnown;
    // The buffer is the stream's only one: stdio's would copy every byte once
    // more. Streams that cannot move keep theirs, as they are read in small
    // pieces.
    if (s->regular) std::setvbuf(file, nullptr, _IONBF, 0);
    s->buffer = static_cast<uint8_t*>(std::malloc(kSourceBufferBytes));
    s->ownsBuffer = s->buffer != nullptr;
    s->capacity = kSourceBufferBytes;
    if (!s->ownsBuffer) {
        s->buffer = s->spare;
        s->capacity = sizeof s->spare;
    }
    s->bytes = s->buffer;
}

void OpenMemorySource(ByteSource* s, const uint8_t* data, size_t size) {
    std::memset(s, 0, sizeof *s);
    s->bytes = data;
    s->capacity = size;
    s->filled = size;
    s->length = size;
    s->lengthKnown = true;
    s->regular = true;
    s->movable = true;
}

void CloseSource(ByteSource* s) {
    if (s->ownsBuffer) std::free(s->buffer);
    s->buffer = nullptr;
    s->ownsBuffer = false;
}

bool SourceSeek(ByteSource* s, uint64_t offset) {
    if (offset >= s->origin) {
        s->at = offset - s->origin;
        return true;
    }
    if (s->file == nullptr || !s->movable) return false;
    // Before the window: it starts again there at the next read.
    s->origin = offset;
    s->at = 0;
    s->filled = 0;
    return true;
}

bool SourceRead(ByteSource* s, void* into, size_t count) {
    if (count == 0) return false;
    uint8_t* out = static_cast<uint8_t*>(into);
    if (s->at < s->filled) {
        const size_t held = s->filled - static_cast<size_t>(s->at);
        const size_t take = count < held ? count : held;
        std::memcpy(out, s->bytes + static_cast<size_t>(s->at), take);
        s->at += take;
        out += take;
        count -= take;
        if (count == 0) return true;
    }
    if (s->file == nullptr) return false;
    if (count < s->capacity) {
        if (!Fill(s, count)) return false;
        std::memcpy(out, s->bytes, count);
        s->at = count;
        return true;
    }
    // Straight into place, past the buffer.
    const uint64_t position = SourceOffset(s);
    s->origin = position;
    s->at = 0;
    s->filled = 0;
    if (!MoveStreamTo(s, position)) return false;
    const size_t got = ReadStream(s, out, count);
    s->origin = position + got;
    return got == count;
}

bool SourceReadPieces(ByteSource* s, const ReadPiece* pieces, size_t count) {
    size_t i = 0;
    size_t into = 0;  // bytes of pieces[i] already placed
    while (i < count && s->at < s->filled) {
        const size_t held = s->filled - static_cast<size_t>(s->at);
        const size_t take = std::min(pieces[i].count - into, held);
        if (pieces[i].bytes != nullptr)
            std::memcpy(static_cast<uint8_t*>(pieces[i].bytes) + into,
                        s->bytes + static_cast<size_t>(s->at), take);
        s->at += take;
        into += take;
        if (into == pieces[i].count) {
            ++i;
            into = 0;
        }
    }
    if (i == count) return true;
    if (s->file == nullptr) return false;
    if (s->regular) {
        // Round the buffer, leaving the stream where it stands.
        const uint64_t position = SourceOffset(s);
        const uint8_t* head = static_cast<const uint8_t*>(pieces[i].bytes);
        const ReadPiece rest{head == nullptr ? nullptr : const_cast<uint8_t*>(head) + into,
                             pieces[i].count - into};
        uint64_t wanted = rest.count;
        for (size_t k = i + 1; k < count; ++k) wanted += pieces[k].count;
        uint64_t got = 0;
        uint64_t more = 0;
        if (ReadPiecesAt(s->file, position, &rest, 1, &got)) {
            if (got == rest.count && i + 1 < count)
                ReadPiecesAt(s->file, position + got, pieces + i + 1, count - i - 1, &more);
            s->origin = position + got + more;
            s->at = 0;
            s->filled = 0;
            return got + more == wanted;
        }
    }
    // Through the buffer, piece by piece.
    for (; i < count; ++i, into = 0) {
        uint8_t* bytes = static_cast<uint8_t*>(pieces[i].bytes);
        if (bytes != nullptr) {
            if (!SourceRead(s, bytes + into, pieces[i].count - into)) return false;
            continue;
        }
        uint8_t scratch[64];
        for (size_t left = pieces[i].count - into; left != 0;) {
            const size_t step = std::min(left, sizeof scratch);
            if (!SourceRead(s, scratch, step)) return false;
            left -= step;
        }
    }
    return true;
}

size_t SourceReadUpTo(ByteSource* s, void* into, size_t count) {
    uint8_t* out = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < count) {
        if (s->at < s->filled) {
            const size_t held = s->filled - static_cast<size_t>(s->at);
            const size_t take = count - done < held ? count - done : held;
            std::memcpy(out + done, s->bytes + static_cast<size_t>(s->at), take);
            s->at += take;
            done += take;
            continue;
        }
        if (s->file == nullptr) break;
        const size_t left = count - done;
        if (left >= s->capacity) {
            const uint64_t position = SourceOffset(s);
            s->origin = position;
            s->at = 0;
            s->filled = 0;
            if (!MoveStreamTo(s, position)) break;
            const size_t got = ReadStream(s, out + done, left);
            s->origin = position + got;
            done += got;
            break;
        }
        if (!Fill(s, left) && !(s->at < s->filled)) break;
    }
    return done;
}

const uint8_t* SourceTake(ByteSource* s, size_t count) {
    if (count == 0 || count > s->capacity || !Fill(s, count)) return nullptr;
    const uint8_t* bytes = s->bytes + static_cast<size_t>(s->at);
    s->at += count;
    return bytes;
}

const uint8_t* SourcePeek(ByteSource* s, size_t count, size_t* got) {
    if (count > s->capacity) count = s->capacity;
    Fill(s, count);
    const size_t held = s->at < s->filled ? s->filled - static_cast<size_t>(s->at) : 0;
    *got = count < held ? count : held;
    return s->bytes + (s->at < s->filled ? static_cast<size_t>(s->at) : s->filled);
}

const uint8_t* SourceWindow(ByteSource* s, size_t count, size_t* got) {
    if (count > s->capacity) count = s->capacity;
    Fill(s, count);
    const size_t held = s->at < s->filled ? s->filled - static_cast<size_t>(s->at) : 0;
    *got = held;
    return s->bytes + (s->at < s->filled ? static_cast<size_t>(s->at) : s->filled);
}

int SourceByteRefill(ByteSource* s) {
    if (!Fill(s, 1)) return -1;
    return s->bytes[static_cast<size_t>(s->at++)];
}
