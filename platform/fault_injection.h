// Test hooks of the block layer (not available in the Windows build, and hidden in
// the shared library): make a chosen allocation or lock fail, and count live blocks,
// so that every failure path and every leak can be checked.
#ifndef DORVEX_PLATFORM_FAULT_INJECTION_H
#define DORVEX_PLATFORM_FAULT_INJECTION_H

#include <cstddef>

namespace dvx::platform::faults {

// Heap covers heapAlloc, heapAllocZero and heapResize alike.
enum class Op { AllocGlobal, LockGlobal, AllocLocal, LockLocal, Heap };
inline constexpr int kOpCount = 5;

// The operation's name, for messages.
constexpr const char* opName(Op op) {
    switch (op) {
        case Op::AllocGlobal:
            return "GlobalAlloc";
        case Op::LockGlobal:
            return "GlobalLock";
        case Op::AllocLocal:
            return "LocalAlloc";
        case Op::LockLocal:
            return "LocalLock";
        case Op::Heap:
            return "Heap";
    }
    return "?";
}

// Makes the n-th call of `op` from now on fail (1 = the next one); 0 disarms it.
void failNth(Op op, long n);
// Disarms every fault and restarts the call counters.
void reset();
// Calls of `op` since the last reset (failed ones included).
long calls(Op op);
// Blocks allocated and not yet freed.
std::size_t liveGlobalBlocks();
std::size_t liveLocalBlocks();
// Heap blocks allocated and not yet freed.
std::size_t liveHeapBlocks();

}  // namespace dvx::platform::faults

#endif  // DORVEX_PLATFORM_FAULT_INJECTION_H
