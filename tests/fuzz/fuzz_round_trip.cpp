// libFuzzer entry for the round trip: read, write, read again.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RoundTripTarget(data, size);
    return 0;
}
