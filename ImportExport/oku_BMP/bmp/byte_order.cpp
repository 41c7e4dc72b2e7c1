#include "bmp/byte_order.h"

#include <cstring>

// Starts as the compiler's byte order, a constant in the image of the
// module: loading it writes nothing, so that two threads loading it at once
// share no write. The start-up check corrects it only where the machine
// disagrees with its compiler.
bool hostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

bool DetectHostIsBigEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first != 1;
}
