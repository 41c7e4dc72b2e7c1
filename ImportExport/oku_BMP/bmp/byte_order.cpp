#include "bmp/byte_order.h"

#include <cstring>

// Fixed at load by the module's start-up initialiser; false until then.
bool hostIsBigEndian = false;

bool DetectHostIsBigEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first != 1;
}
