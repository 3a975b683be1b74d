// The arm64 text kernel's copy loop, and a plain load/store copy loop of the
// same shape, on their own for bench/neon_mca.py, which compiles this file
// for the macOS deliverable's target and has llvm-mca model each loop.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "extlib/lib_velkor.h"

namespace {

// 16 bytes copied as they lie: neon_block without the reversal.
struct plain_block {
    static constexpr size_t size = 16;
    static constexpr size_t step = extlib::internal::neon_block::step;
    using half = extlib::internal::pair_block;

    static void copy(uintptr_t from, char* out) {
        vst1q_u8(reinterpret_cast<uint8_t*>(out), vld1q_u8(reinterpret_cast<const uint8_t*>(from)));
    }
};

}  // namespace

extern "C" void reversing_copy(uintptr_t from, size_t bytes, char* out) {
    extlib::internal::copy_words<extlib::internal::neon_block>(from, bytes, out);
}

extern "C" void plain_copy(uintptr_t from, size_t bytes, char* out) {
    extlib::internal::copy_words<plain_block>(from, bytes, out);
}
