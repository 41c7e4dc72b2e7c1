#include "bmp/byte_order.h"

#include <cstring>

bool hostIsBigEndian = DetectHostIsBigEndian();

bool DetectHostIsBigEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first != 1;
}
