// Test-only: linked with the sample library's code into a test library (never into the
// deliverable). Replaces the library's operator new and delete with ones
// that count what they hand out and fail on demand, so that a test can make
// building the host string fail, and adds test-only exports to steer them.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "extlib/lib_velkor.h"

EXTLIB_EXPORT void native_lib_test(uint8_t* rdram, velkor_context* ctx);

namespace {

// Allocations still to succeed before every later one fails; negative: none fails.
std::atomic<int64_t> g_allowed{-1};
std::atomic<int64_t> g_made{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_failed{0};

// Whether this allocation is to fail; once they fail, all later ones do.
bool must_fail() {
    int64_t allowed = g_allowed.load();
    while (allowed > 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
    }
    return allowed == 0;
}

void* allocate(std::size_t size) {
    void* block = must_fail() ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        ++g_failed;
        throw std::bad_alloc();
    }
    ++g_made;
    ++g_live;
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        --g_live;
        std::free(block);
    }
}

// What native_lib_test_catching caught: 0 nothing, 1 std::bad_alloc,
// 2 std::length_error, 3 anything else.
std::atomic<int> g_caught{0};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

// r4 (an int): how many allocations succeed before every later one fails;
// negative: none fails (as at load).
EXTLIB_EXPORT void fail_allocations_after(uint8_t* rdram, velkor_context* ctx) {
    g_allowed.store(_arg<0, int>(rdram, ctx));
}

// r2: allocations made so far (failed ones not counted).
EXTLIB_EXPORT void allocations_made(uint8_t*, velkor_context* ctx) { ctx->r2 = g_made.load(); }

// r2: allocations made and not yet released.
EXTLIB_EXPORT void allocations_live(uint8_t*, velkor_context* ctx) { ctx->r2 = g_live.load(); }

// r2: allocations that failed so far.
EXTLIB_EXPORT void allocations_failed(uint8_t*, velkor_context* ctx) { ctx->r2 = g_failed.load(); }

// r2: how many characters this library's strings hold without allocating.
EXTLIB_EXPORT void string_buffer_capacity(uint8_t*, velkor_context* ctx) {
    ctx->r2 = std::string().capacity();
}

// Calls native_lib_test and stops any exception there, inside the library's
// own C++ runtime, remembering what it was (see caught_exception).
EXTLIB_EXPORT void native_lib_test_catching(uint8_t* rdram, velkor_context* ctx) {
    try {
        native_lib_test(rdram, ctx);
        g_caught = 0;
    } catch (const std::bad_alloc&) {
        g_caught = 1;
    } catch (const std::length_error&) {
        g_caught = 2;
    } catch (...) {
        g_caught = 3;
    }
}

// r2: what the last native_lib_test_catching caught (0 nothing, 1
// std::bad_alloc, 2 std::length_error, 3 anything else).
EXTLIB_EXPORT void caught_exception(uint8_t*, velkor_context* ctx) { ctx->r2 = g_caught.load(); }
