// The guest register record, shared field for field with the host runtime.
//
// The host lays out and fills this record; the library only reads its
// argument registers and writes its result registers. Any difference in a
// field's type, order or alignment shifts every field after it, so the
// layout is pinned below by compile-time checks on every target.
#pragma once

#include <cstddef>
#include <cstdint>

// One 64-bit general-purpose register.
using gpr = uint64_t;

// One 64-bit floating-point register. All members start at the register's
// first byte; on the little-endian hosts we support, `fl` and `u32l` are the
// low-order half of `u64` and `d`, `fh` and `u32h` the high-order half.
union fpr {
    double d;
    struct {
        float fl;
        float fh;
    };
    struct {
        uint32_t u32l;
        uint32_t u32h;
    };
    uint64_t u64;
};

// The guest processor's registers while the host runs guest code.
typedef struct {
    gpr r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15, r16, r17, r18, r19,
        r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31;
    fpr f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19,
        f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31;
    uint64_t hi, lo;
    uint32_t* f_odd;  // maintained by the host for the odd-numbered FPRs
    uint32_t status_reg;
    uint8_t mips3_float_mode;
} velkor_context;

// The version of the native-call interface that this record and the guest
// calling rules make up. A library exports it as `velkor_api_version`
// (EXTLIB_EXPORT_API_VERSION in lib_velkor.h); the host reads it on load.
inline constexpr uint32_t velkor_interface_version = 1;

// Guest address of guest memory's first byte, `rdram[0]`'s word: the
// directly mapped segment. Guest memory holds 32-bit words in host byte order,
// so the guest byte at address A lies at host offset
// (A - velkor_guest_memory_base) XOR 3 from `rdram`.
inline constexpr uint32_t velkor_guest_memory_base = 0x80000000u;

// Every exported function, as the host calls it: `rdram`, the first byte of
// guest memory, and the record of the guest call.
using velkor_export_function = void (*)(uint8_t* rdram, velkor_context* ctx);

// The layout the host expects, identical on every supported 64-bit target.
static_assert(sizeof(fpr) == 8 && alignof(fpr) == 8);
static_assert(offsetof(velkor_context, r0) == 0);
static_assert(offsetof(velkor_context, r2) == 16);
static_assert(offsetof(velkor_context, r4) == 32);
static_assert(offsetof(velkor_context, r31) == 248);
static_assert(offsetof(velkor_context, f0) == 256);
static_assert(offsetof(velkor_context, f31) == 504);
static_assert(offsetof(velkor_context, hi) == 512);
static_assert(offsetof(velkor_context, lo) == 520);
static_assert(offsetof(velkor_context, f_odd) == 528);
static_assert(offsetof(velkor_context, status_reg) == 536);
static_assert(offsetof(velkor_context, mips3_float_mode) == 540);
static_assert(sizeof(velkor_context) == 544);
