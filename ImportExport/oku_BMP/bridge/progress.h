// Progress texts for the host and the poll of the host's cancel event: the
// bridge's side of the codec's ProgressSink.
#pragma once

#include <atomic>
#include <cstdint>

#include "bmp/progress_sink.h"

struct lua_State;

// Percentage of the last progress text sent in this process, by whatever
// operation and Lua state sent it; 0 at load and never reset. Atomic, as
// states in other threads read and write it too.
extern std::atomic<int32_t> lastSentPercent;

// Where a progress text goes: `deliver(context, text)`.
struct ProgressTexts {
    void* context;
    void (*deliver)(void* context, const char* text);
};

// Polls the cancel event first: false means the host asked to cancel and
// nothing was sent. Otherwise hands "<operation>:%<percent>" to `texts`
// unless percent equals lastSentPercent.
bool ReportProgressTo(const ProgressTexts& texts, const char* operation, int32_t percent);
// The same with the text sent to the host's CallBack in L.
bool ReportProgress(lua_State* L, const char* operation, int32_t percent);

// The sink the script functions hand the codec: ReportProgress into L.
ProgressSink HostProgressSink(lua_State* L);
// A sink with the same rules whose texts go to `*texts` (which must outlive
// it) instead of a Lua state: for tests, fuzz targets and the benchmark.
ProgressSink TextProgressSink(ProgressTexts* texts);

// True when a cancel request was pending; the request is consumed.
bool IsCancelRequested();
