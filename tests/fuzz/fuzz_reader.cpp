// libFuzzer entry for the reader: any bytes, read as a file.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadTarget(data, size);
    return 0;
}
