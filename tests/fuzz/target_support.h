// What the fuzz targets share: a progress sink, the captured console, the
// control byte and the way a finding is reported.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bmp/byte_order.h"
#include "bridge/progress.h"
#include "read_invariants.h"

namespace fuzz_support {

// The bridge's progress rules (the cancel poll among them), the texts dropped.
inline ProgressSink TargetSink() {
    static ProgressTexts dropped{nullptr, [](void*, const char*) {}};
    return TextProgressSink(&dropped);
}

inline testing_bmp::CapturedConsole& Console() {
    static testing_bmp::CapturedConsole console;
    return console;
}

[[noreturn]] inline void Finding(const std::string& what) {
    // Straight to the descriptor: stderr is captured.
    const std::string line = "fuzz finding: " + what + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
    std::abort();
}

struct Control {
    bool bigEndian;
    uint64_t cancelAtPoll;  // 0: none
};

// Bit 0: the byte-order flag; bits 1 to 3: the cancel poll that answers yes.
inline Control ApplyControl(uint8_t byte) {
    const Control c{(byte & 1u) != 0, static_cast<uint64_t>((byte >> 1) & 7u)};
    hostIsBigEndian = c.bigEndian;
    platformSeam.cancelPolls = 0;
    platformSeam.cancelAtPoll = c.cancelAtPoll;
    platformSeam.failAllocAt = 0;
    // Images that would need more than this are refused as a machine with
    // little memory would refuse them, which keeps every input fast.
    platformSeam.allocLimit = 1u << 20;
    return c;
}

inline void ResetControl() {
    hostIsBigEndian = DetectHostIsBigEndian();
    platformSeam.cancelAtPoll = 0;
}

}  // namespace fuzz_support
