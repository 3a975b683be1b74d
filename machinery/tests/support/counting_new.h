// Counts this program's allocations by replacing the global operator new, to
// check how many one text read makes. A loaded library has its own C++
// runtime, so its allocations are not counted. Include in one source file
// of a program. (ThreadSanitizer's runtime brings an operator new that
// cannot be replaced: there `kCountsAllocations` is false and nothing is
// replaced.)
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EXTLIB_NO_COUNTING_NEW
#endif
#endif

// Allocations made through operator new so far.
inline size_t g_allocations = 0;

#if defined(EXTLIB_NO_COUNTING_NEW)
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;

void* operator new(size_t size) {
    ++g_allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
#endif
