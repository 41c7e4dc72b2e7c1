// Windows cancel event and its poll: a kernel event that the host creates
// under its process id.
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>

namespace {

// A CancelEvent* is the event's handle itself: a poll then needs no memory of
// its own, and no valid handle is null.
HANDLE HandleOf(CancelEvent* event) { return reinterpret_cast<HANDLE>(event); }

}  // namespace

CancelEvent* OpenCancelEvent(const char* name) {
    HANDLE handle = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    return reinterpret_cast<CancelEvent*>(handle);
}

WaitResult WaitCancelEvent(CancelEvent* event, unsigned milliseconds) {
    switch (WaitForSingleObject(HandleOf(event), milliseconds)) {
        case WAIT_OBJECT_0:
            return WaitResult::Signalled;
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

void ResetCancelEvent(CancelEvent* event) { ResetEvent(HandleOf(event)); }

void CloseCancelEvent(CancelEvent* event) {
    if (event == nullptr) return;
    CloseHandle(HandleOf(event));
}

bool PollCancelEvent(const char* prefix, unsigned milliseconds) {
    // Every poll looks the event up, as the host expects here.
    char name[260];
    std::snprintf(name, sizeof name, "%s%d", prefix, CurrentProcessId());
    ++platformSeam.cancelLookups;
    CancelEvent* event = OpenCancelEvent(name);
    return TakeCancelSignal(event, milliseconds);
}

CancelWatch CancelWatchInUse() { return CancelWatch::Lookup; }
