// The emulated guest CPU (Unicorn's MIPS64 R4000, a MIPS III CPU as the
// guest's), and the register record as that CPU holds it.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {

inline constexpr uint32_t kStatusCu1 = 1u << 29;  // the FPU is usable
inline constexpr uint32_t kStatusFr = 1u << 26;   // 32 64-bit FPRs (else 16 pairs)
inline constexpr uint32_t kStatusErl = 1u << 2;   // error level: the user segment unmapped

// One Unicorn engine with the guest CPU; throws HostError naming what fails.
class Cpu {
 public:
    Cpu() {
        check(
            uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS64 | UC_MODE_BIG_ENDIAN), &uc_),
            "starting the emulator");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS64_R4000), "selecting the R4000");
    }
    ~Cpu() { uc_close(uc_); }
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    uc_engine* get() const { return uc_; }

    uint64_t read(int reg) const {
        uint64_t value = 0;
        check(uc_reg_read(uc_, reg, &value), "reading a register");
        return value;
    }
    void write(int reg, uint64_t value) const {
        check(uc_reg_write(uc_, reg, &value), "writing a register");
    }

    static void check(uc_err error, const char* what) {
        if (error != UC_ERR_OK) {
            throw HostError(std::string("emulator: ") + what + ": " + uc_strerror(error));
        }
    }

 private:
    uc_engine* uc_ = nullptr;
};

// Reads the record as the CPU holds it. With FR set there are 32 64-bit FPRs,
// each its own field. Without it (16 pairs, as MIPS II has them) each
// even field holds its pair, the odd register's 32 bits in its high
// half, as a double there is; an odd field holds its register's 32 bits
// in its low half. Either way the odd register n's 32 bits are
// f_odd[2 * (n - 1)].
void read_record(const Cpu& cpu, velkor_context& ctx);

// Writes back each register whose field in `ctx` differs from `before`,
// the record read_record() gave.
void write_record(const Cpu& cpu, const velkor_context& ctx, const velkor_context& before);

}  // namespace velkor_host
