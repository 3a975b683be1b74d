/* weighted_sum(double, double, float) -> double: the doubles in f12 and f14,
 * the float in stack word 4; the result in f0 as a double. Built with
 * GUEST_FR64, it runs with the FPU's other register mode. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
#ifdef GUEST_FR64
    /* 32 64-bit FPRs (Status.FR set), as MIPS III code may run. This code
     * uses only 64-bit moves, loads and stores of the even FPRs, which
     * mean the same in either mode. */
    unsigned status;
    __asm__ volatile("mfc0 %0, $12" : "=r"(status));
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(status | (1u << 26)));
#endif
    EXTLIB_CHECK(weighted_sum(1.5, 2.0, 0.25f) == 2.0);
    EXTLIB_CHECK(weighted_sum(-1e300, 1e300, 1.0f) == 0.0);
    EXTLIB_CHECK(weighted_sum(0.1, 3.0, -2.0f) == 0.1 - 6.0);
    /* The low words of the doubles matter too. */
    EXTLIB_CHECK(weighted_sum(1.0 + 0x1p-52, 0x1p-50, 2.0f) == 1.0 + 0x1p-52 + 0x1p-49);
    return 0;
}
