/* odd_fpr(n, mode) -> unsigned: an export that reads odd FPRs through the
 * record's f_odd, and mips3_float_mode. Built twice: for the FPU's 16
 * pairs of 32-bit registers (Status.FR clear, where an odd register is the
 * high half of its pair) and, with GUEST_FR64, for 32 64-bit registers. */
#include "check.h"
#include "extlib_imports.h"

/* Puts `bits` into odd FPR `n` (a constant) with mtc1, then asks the
 * export for it. (The compiler itself keeps out of odd FPRs in o32 code.) */
#define ODD_FPR(n, bits, mode)                                                       \
    ({                                                                               \
        unsigned value_ = (bits);                                                    \
        __asm__ volatile(".set push\n.set oddspreg\nmtc1 %0, $f" #n "\n.set pop" \
                         :                                                           \
                         : "r"(value_));                                             \
        odd_fpr(n, mode);                                                            \
    })

int main(void) {
    unsigned expected_mode = 0;
#ifdef GUEST_FR64
    unsigned status;
    __asm__ volatile("mfc0 %0, $12" : "=r"(status));
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(status | (1u << 26)));
    expected_mode = 1;
#endif
    unsigned mode = 0xffffffffu;
    EXTLIB_CHECK(ODD_FPR(1, 0x3f800000u, &mode) == 0x3f800000u);
    EXTLIB_CHECK(mode == expected_mode);
    EXTLIB_CHECK(ODD_FPR(3, 0x12345678u, &mode) == 0x12345678u);
    EXTLIB_CHECK(ODD_FPR(13, 0xdeadbeefu, &mode) == 0xdeadbeefu);
    EXTLIB_CHECK(ODD_FPR(31, 0x80000001u, &mode) == 0x80000001u);
    return 0;
}
