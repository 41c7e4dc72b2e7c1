#include "bridge/progress.h"

#include <cstdio>

#include "bridge/text.h"
#include "platform/platform.h"

std::atomic<int32_t> lastSentPercent{0};

namespace {

constexpr unsigned kCancelWaitMilliseconds = 40;
constexpr unsigned kNameAreaSize = 1996;

// The decimal digits of value, with a minus sign when negative, as "%d"
// writes them; here because the polls and the texts are made in row loops.
void FormatDecimal(int32_t value, char (&out)[16]) {
    char reversed[12];
    unsigned count = 0;
    // Widened first, so that the lowest value has a magnitude too.
    uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{value})
                                   : static_cast<uint64_t>(value);
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    unsigned at = 0;
    if (value < 0) out[at++] = '-';
    while (count != 0) out[at++] = reversed[--count];
    out[at] = '\0';
}

}  // namespace

bool IsCancelRequested() {
    ++platformSeam.cancelPolls;
    if (platformSeam.cancelAtPoll != 0 && platformSeam.cancelPolls == platformSeam.cancelAtPoll)
        return true;
    if (platformSeam.skipEventLookup) return false;

    char name[260];
    char pid[16];
    FormatDecimal(CurrentProcessId(), pid);
    BoundedCopy(name, "VELLOMAR_CANCELED_EVENT_", sizeof name);
    BoundedAppend(name, pid, sizeof name);
    CancelEvent* event = OpenCancelEvent(name);
    if (event == nullptr) return false;
    bool cancelled = false;
    if (WaitCancelEvent(event, kCancelWaitMilliseconds) == WaitResult::Signalled) {
        ResetCancelEvent(event);
        cancelled = true;
    }
    CloseCancelEvent(event);
    return cancelled;
}

bool ReportProgressTo(const ProgressTexts& texts, const char* operation, int32_t percent) {
    if (IsCancelRequested()) return false;
    if (percent == lastSentPercent.load(std::memory_order_relaxed)) return true;

    char prefix[kTextBufferSize];
    BoundedCopy(prefix, operation, kNameAreaSize);
    BoundedAppend(prefix, ":%", kNameAreaSize);
    char digits[16];
    FormatDecimal(percent, digits);
    char text[kTextBufferSize];
    BoundedCopy(text, prefix, kTextBufferSize);
    BoundedAppend(text, digits, kTextBufferSize);
    texts.deliver(texts.context, text);
    lastSentPercent.store(percent, std::memory_order_relaxed);
    return true;
}

namespace {

void DeliverToHost(void* context, const char* text) {
    SendToHost(static_cast<lua_State*>(context), text);
}

bool ReportToHost(void* context, const char* operation, int32_t percent) {
    return ReportProgress(static_cast<lua_State*>(context), operation, percent);
}

bool ReportToTexts(void* context, const char* operation, int32_t percent) {
    return ReportProgressTo(*static_cast<const ProgressTexts*>(context), operation, percent);
}

}  // namespace

bool ReportProgress(lua_State* L, const char* operation, int32_t percent) {
    return ReportProgressTo(ProgressTexts{L, DeliverToHost}, operation, percent);
}

ProgressSink HostProgressSink(lua_State* L) { return ProgressSink{L, ReportToHost}; }

ProgressSink TextProgressSink(ProgressTexts* texts) {
    return ProgressSink{texts, ReportToTexts};
}
