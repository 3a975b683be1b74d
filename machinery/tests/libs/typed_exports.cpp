// A test-only extension library: exports written as ordinary C++ functions
// and made exports by EXTLIB_TYPED_EXPORT, each with a signature that puts
// its arguments in a different mix of registers, stack words and guest
// memory, beside the examples' (machinery/examples/: label_width, greet).
// Built the way the deliverable is, loaded by the tests; never shipped.
#include <cstdint>
#include <iostream>
#include <string>

#include "extlib/lib_velkor.h"

EXTLIB_EXPORT_API_VERSION;

namespace typed {

// f12, f14, then the float in stack word 4; result in f0.d.
double weighted_sum(double a, double b, float weight) { return a + b * weight; }

// r4, r6:r7, stack words 4:5; result in r2:r3.
int64_t wide_sum(int32_t a, int64_t b, int64_t c) { return a + b + c; }

// Floats in words 1-3 (an int comes first), narrow integers in stack words 4
// and 5; result in f0.fl.
float mean(int count, float a, float b, float c, int16_t d, uint8_t e) {
    return (a + b + c + static_cast<float>(d) + static_cast<float>(e)) / static_cast<float>(count);
}

// Negates `count` 16-bit guest values in place; no result.
void negate_all(uint8_t* rdram, guest_ptr<int16_t> values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        guest_store(rdram, values + i, static_cast<int16_t>(-guest_load(rdram, values + i)));
    }
}

// The other 16-bit type: half the value, the unsigned 16 bits of r4; the
// result in r2, sign-extended as every word result.
uint16_t halve(uint16_t value) { return static_cast<uint16_t>(value / 2); }

// One of each value type an export may take, a word each or an aligned
// pair, most of them on the stack; their sum, truncated to 64 bits. The
// guide's type table is checked against this export's description.
int64_t sum_every_type(bool b, int8_t i8, uint8_t u8, int16_t i16, uint16_t u16, int32_t i32,
                       uint32_t u32, int64_t i64, uint64_t u64, float f, double d) {
    return static_cast<int64_t>(static_cast<uint64_t>(b) + static_cast<uint64_t>(i8) + u8 +
                                static_cast<uint64_t>(i16) + u16 + static_cast<uint64_t>(i32) +
                                u32 + static_cast<uint64_t>(i64) + u64 +
                                static_cast<uint64_t>(static_cast<int64_t>(f)) +
                                static_cast<uint64_t>(static_cast<int64_t>(d)));
}

// Writes the three texts to standard output, joined by '|', and a line
// feed; returns whether any of them was empty.
bool join(std::string a, std::string b, std::string c) {
    std::cout << a << '|' << b << '|' << c << '\n';
    return a.empty() || b.empty() || c.empty();
}

}  // namespace typed

EXTLIB_TYPED_EXPORT(weighted_sum, typed::weighted_sum);
EXTLIB_TYPED_EXPORT(wide_sum, typed::wide_sum);
EXTLIB_TYPED_EXPORT(mean, typed::mean);
EXTLIB_TYPED_EXPORT(negate_all, typed::negate_all);
EXTLIB_TYPED_EXPORT(join, typed::join);
EXTLIB_TYPED_EXPORT(halve, typed::halve);
EXTLIB_TYPED_EXPORT(sum_every_type, typed::sum_every_type);

// Written by hand to read the record itself: the bits of odd FPR `n`
// (argument 0, 1 to 31) as the host keeps them, through f_odd (odd FPR n's
// 32 bits are f_odd[2 * (n - 1)] in either FPU register mode), and, into the
// guest word that argument 1 points to, mips3_float_mode.
EXTLIB_EXPORT void odd_fpr(uint8_t* rdram, velkor_context* ctx) {
    const int n = _arg<0, int>(rdram, ctx);
    guest_store<uint32_t>(rdram, _arg<1, int32_t>(rdram, ctx), ctx->mips3_float_mode);
    _return(ctx, ctx->f_odd[2 * (n - 1)]);
}
EXTLIB_DESCRIBE_EXPORT(uint32_t, odd_fpr, (int32_t n, guest_ptr<uint32_t> mode));
