#include "bridge/progress.h"

#include <cstdio>

#include "bridge/text.h"
#include "platform/platform.h"

int32_t lastSentPercent = 0;

namespace {

constexpr unsigned kCancelWaitMilliseconds = 40;
constexpr unsigned kNameAreaSize = 1996;

}  // namespace

bool IsCancelRequested() {
    ++platformSeam.cancelPolls;
    if (platformSeam.cancelAtPoll != 0 && platformSeam.cancelPolls == platformSeam.cancelAtPoll)
        return true;

    char name[260];
    std::snprintf(name, sizeof name, "VELLOMAR_CANCELED_EVENT_%d", CurrentProcessId());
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

bool ReportProgress(lua_State* L, const char* operation, int32_t percent) {
    if (IsCancelRequested()) return false;
    if (percent == lastSentPercent) return true;

    char prefix[kTextBufferSize];
    BoundedCopy(prefix, operation, kNameAreaSize);
    BoundedAppend(prefix, ":%", kNameAreaSize);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(percent));
    char text[kTextBufferSize];
    BoundedCopy(text, prefix, kTextBufferSize);
    BoundedAppend(text, digits, kTextBufferSize);
    SendToHost(L, text);
    lastSentPercent = percent;
    return true;
}
