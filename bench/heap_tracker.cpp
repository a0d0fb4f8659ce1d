// SPDX-License-Identifier: MIT
// The C allocator, wrapped to measure how much heap one call of a library needs.
//
// The program's own malloc family replaces the C library's for every library in the
// process (glibc looks them up in the executable first) and forwards to the C
// library's implementation. While a measurement runs, the usable size of every block
// is added on allocation and taken off on release; the highest sum is the call's
// peak. Outside a measurement the wrappers only forward.
#include "heap_tracker.h"

#include <cerrno>
#include <cstddef>

// glibc's own allocator, under the names it exports for wrappers like these.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
std::size_t malloc_usable_size(void* block) noexcept;
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

bool tracking = false;
long long current = 0;
long long highest = 0;

inline void added(void* block) {
    if (tracking && block) {
        current += static_cast<long long>(malloc_usable_size(block));
        if (current > highest) highest = current;
    }
}

inline void removed(void* block) {
    if (tracking && block) current -= static_cast<long long>(malloc_usable_size(block));
}

}  // namespace

namespace bench::heap {

void start() {
    current = 0;
    highest = 0;
    tracking = true;
}

std::size_t stop() {
    tracking = false;
    return static_cast<std::size_t>(highest);
}

}  // namespace bench::heap

extern "C" {

void* malloc(std::size_t size) noexcept {
    void* block = __libc_malloc(size);
    added(block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    void* block = __libc_calloc(count, size);
    added(block);
    return block;
}

void* realloc(void* block, std::size_t size) noexcept {
    removed(block);
    void* moved = __libc_realloc(block, size);
    if (moved) {
        added(moved);
    } else if (size != 0) {
        added(block);  // the old block stays
    }
    return moved;
}

void free(void* block) noexcept {
    removed(block);
    __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* block = __libc_memalign(alignment, size);
    added(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    void* block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    added(block);
    *out = block;
    return 0;
}

}  // extern "C"
