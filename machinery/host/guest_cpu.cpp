/*
 * Copies the guest registers between Unicorn and a velkor_context, through tables of member
 * pointers indexed by register number. read_record() fills the record before a call, and
 * write_record() compares the record after it with the earlier one and writes back only the
 * differences. The FR bit in the status register decides how the floating-point fields are laid
 * out in both directions.
 */
#include "guest_cpu.h"

#include <optional>

namespace velkor_host {
namespace {

// The fields of velkor_context by register number.
#define VELKOR_FIELDS_0_31(prefix)                                                             \
    &velkor_context::prefix##0, &velkor_context::prefix##1, &velkor_context::prefix##2,        \
        &velkor_context::prefix##3, &velkor_context::prefix##4, &velkor_context::prefix##5,    \
        &velkor_context::prefix##6, &velkor_context::prefix##7, &velkor_context::prefix##8,    \
        &velkor_context::prefix##9, &velkor_context::prefix##10, &velkor_context::prefix##11,  \
        &velkor_context::prefix##12, &velkor_context::prefix##13, &velkor_context::prefix##14, \
        &velkor_context::prefix##15, &velkor_context::prefix##16, &velkor_context::prefix##17, \
        &velkor_context::prefix##18, &velkor_context::prefix##19, &velkor_context::prefix##20, \
        &velkor_context::prefix##21, &velkor_context::prefix##22, &velkor_context::prefix##23, \
        &velkor_context::prefix##24, &velkor_context::prefix##25, &velkor_context::prefix##26, \
        &velkor_context::prefix##27, &velkor_context::prefix##28, &velkor_context::prefix##29, \
        &velkor_context::prefix##30, &velkor_context::prefix##31
// Entry i must be register i, because the loops below pair it with Unicorn's register constant
// plus i.
constexpr gpr velkor_context::*kGprs[32] = {VELKOR_FIELDS_0_31(r)};
constexpr fpr velkor_context::*kFprs[32] = {VELKOR_FIELDS_0_31(f)};
#undef VELKOR_FIELDS_0_31

}  // namespace

void read_record(const Cpu& cpu, velkor_context& ctx) {
    const auto status = static_cast<uint32_t>(cpu.read(UC_MIPS_REG_CP0_STATUS));
    const bool fr = (status & kStatusFr) != 0;
    for (int i = 0; i < 32; ++i) {
        ctx.*kGprs[i] = cpu.read(UC_MIPS_REG_0 + i);
    }
    ctx.hi = cpu.read(UC_MIPS_REG_HI);
    ctx.lo = cpu.read(UC_MIPS_REG_LO);
    for (int i = 0; i < 32; ++i) {
        const uint64_t value = cpu.read(UC_MIPS_REG_F0 + i);
        fpr& reg = ctx.*kFprs[i];
        if (fr) {
            reg.u64 = value;
        } else if (i % 2 == 0) {
            reg.u32l = static_cast<uint32_t>(value);
        } else {
            // Without FR an odd register is stored twice: in its own field and as the high half of
            // the even field before it. With f0 = 0 and f1 = 0x3ff00000, f0.u64 becomes
            // 0x3ff0000000000000, the double 1.0.
            reg.u64 = static_cast<uint32_t>(value);
            (ctx.*kFprs[i - 1]).u32h = static_cast<uint32_t>(value);
        }
    }
    ctx.status_reg = status;
    ctx.mips3_float_mode = fr ? 1 : 0;
    // This points into `ctx` itself, so a plain copy of the record still refers to the original's
    // fields. For register 3 the index is 4, which is 16 bytes or two fields on: f3.u32l with FR,
    // f2.u32h without.
    ctx.f_odd = fr ? &ctx.f1.u32l : &ctx.f0.u32h;
}

void write_record(const Cpu& cpu, const velkor_context& ctx, const velkor_context& before) {
    // The mode comes from `before`, since that is the layout the fields were read in, whatever the
    // call has done to the mode since.
    const bool fr = before.mips3_float_mode != 0;
    for (int i = 1; i < 32; ++i) {  // r0 is always zero
        if (ctx.*kGprs[i] != before.*kGprs[i]) {
            cpu.write(UC_MIPS_REG_0 + i, ctx.*kGprs[i]);
        }
    }
    if (ctx.hi != before.hi) {
        cpu.write(UC_MIPS_REG_HI, ctx.hi);
    }
    if (ctx.lo != before.lo) {
        cpu.write(UC_MIPS_REG_LO, ctx.lo);
    }
    for (int i = 0; i < 32; ++i) {
        const fpr& now = ctx.*kFprs[i];
        const fpr& was = before.*kFprs[i];
        if (fr) {
            if (now.u64 != was.u64) {
                cpu.write(UC_MIPS_REG_F0 + i, now.u64);
            }
            continue;
        }
        // A 32-bit FPR is the low half of Unicorn's 64-bit one.
        std::optional<uint32_t> value;
        // An odd register may have been changed through either of its two places, and its own
        // field wins when both differ. A double 1.0 stored over zero in f0 changes f0.u32h, which
        // is picked up here when i is 1.
        if (now.u32l != was.u32l) {
            value = now.u32l;
        } else if (i % 2 == 1 && (ctx.*kFprs[i - 1]).u32h != (before.*kFprs[i - 1]).u32h) {
            value = (ctx.*kFprs[i - 1]).u32h;
        }
        if (value) {
            const uint64_t old = cpu.read(UC_MIPS_REG_F0 + i);
            // Only the low half is replaced; the upper 32 bits of Unicorn's register stay as they
            // were.
            cpu.write(UC_MIPS_REG_F0 + i, (old & 0xffffffff00000000u) | *value);
        }
    }
    // Status goes last, so the floating-point registers above are written while the CPU still has
    // the FR setting they were read under. A change to mips3_float_mode alone does not reach the
    // CPU.
    if (ctx.status_reg != before.status_reg) {
        cpu.write(UC_MIPS_REG_CP0_STATUS, ctx.status_reg);
    }
}

}  // namespace velkor_host
