// How the codec reports progress and learns that it should stop. The codec
// knows nothing of scripts, texts or events: its row loops say "this
// operation is at this percentage" through a sink that the caller hands
// down, and the sink answers whether to go on. The bridge makes the sink that
// sends texts to the host and polls its cancel event; tests, fuzz targets
// and the benchmark make their own.
#pragma once

#include <cstdint>

struct ProgressSink {
    void* context;
    // `operation` ("FromBMP", "ToBMP") is at `percent`; false: stop now.
    // Null: nothing is reported and the work always goes on.
    bool (*report)(void* context, const char* operation, int32_t percent);
};

// A sink that hears nothing and never stops the work.
constexpr ProgressSink kSilentProgress{nullptr, nullptr};

// The throttle every row loop applies: report only when the percentage has
// risen by at least 10 since this loop last reported.
struct ProgressThrottle {
    int32_t lastReported = 0;

    // True when the loop may go on; false when the sink says stop.
    bool Step(const ProgressSink& sink, const char* operation, int32_t percent) {
        if (percent < lastReported + 10) return true;
        lastReported = percent;
        return sink.report == nullptr || sink.report(sink.context, operation, percent);
    }
};
