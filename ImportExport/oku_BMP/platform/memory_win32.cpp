// Windows memory blocks: GlobalAlloc for blocks, the C heap for work.
#include "platform/platform.h"

#include <windows.h>

#include <cstdlib>

namespace {

bool SeamRefusesAllocation(size_t size) {
    ++platformSeam.allocCalls;
    if (platformSeam.allocLimit != 0 && size > platformSeam.allocLimit) return true;
    return platformSeam.failAllocAt != 0 && platformSeam.allocCalls == platformSeam.failAllocAt;
}

}  // namespace

void* ZeroAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void* PixelAlloc(size_t size, bool fillsEveryByte) {
    if (SeamRefusesAllocation(size)) return nullptr;
    const UINT flags = fillsEveryByte ? GMEM_FIXED : GMEM_FIXED | GMEM_ZEROINIT;
    void* block = GlobalAlloc(flags, size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void ZeroFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    GlobalFree(block);
}

// Windows keeps no freed block back.
void GiveBackKeptBlocks() {}

void* WorkAlloc(size_t size) {
    if (SeamRefusesAllocation(size)) return nullptr;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++platformSeam.liveBlocks;
    return block;
}

void WorkFree(void* block) {
    if (block == nullptr) return;
    --platformSeam.liveBlocks;
    std::free(block);
}
