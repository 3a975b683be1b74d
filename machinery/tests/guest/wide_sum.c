/* wide_sum(int32, int64, int64) -> int64: a word in r4, a pair in r6:r7, a
 * pair in stack words 4:5 (high word first); the result in r2:r3. */
#include "check.h"
#include "extlib_imports.h"

typedef long long int64;

int main(void) {
    EXTLIB_CHECK(wide_sum(1, 2, 3) == 6);
    EXTLIB_CHECK(wide_sum(-1, 0x100000000LL, 0) == 0xffffffffLL);
    EXTLIB_CHECK(wide_sum(0, 0x7fffffff00000000LL, 0xffffffffLL) == 0x7fffffffffffffffLL);
    EXTLIB_CHECK(wide_sum(-5, -0x123456789LL, 0x23456789aLL) == 0x111111111LL - 5);
    EXTLIB_CHECK(wide_sum(0x7fffffff, 0x80000000LL, -0x100000000LL) == -1);
    return 0;
}
