// Progress texts for the host and the poll of the host's cancel event.
#pragma once

#include <atomic>
#include <cstdint>

struct lua_State;

// Percentage of the last progress text sent in this process, by whatever
// operation and Lua state sent it; 0 at load and never reset. Atomic, as
// states in other threads read and write it too.
extern std::atomic<int32_t> lastSentPercent;

// Row loops call this through the throttle below. Polls the cancel event
// first: false means the host asked to cancel and nothing was sent. Otherwise
// sends "<operation>:%<percent>" unless percent equals lastSentPercent.
bool ReportProgress(lua_State* L, const char* operation, int32_t percent);

// True when a cancel request was pending; the request is consumed.
bool IsCancelRequested();

// The throttle every row loop applies: report only when the percentage has
// risen by at least 10 since this loop last reported.
struct ProgressThrottle {
    int32_t lastReported = 0;

    // True when the loop may go on; false when the host asked to cancel.
    bool Step(lua_State* L, const char* operation, int32_t percent) {
        if (percent < lastReported + 10) return true;
        lastReported = percent;
        return ReportProgress(L, operation, percent);
    }
};
