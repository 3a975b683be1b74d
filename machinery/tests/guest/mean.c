/* mean(int, float, float, float, int16, uint8) -> float: an int in r4, the
 * floats' bits in r5-r7 (an int comes first), the narrow integers in stack
 * words 4 and 5; the result in f0 as a float. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(mean(5, 1.5f, 2.5f, 3.0f, -2, 10) == 3.0f);
    EXTLIB_CHECK(mean(4, 0.5f, 0.25f, 0.25f, -300, 200) == -24.75f);
    EXTLIB_CHECK(mean(1, 0.0f, 0.0f, 0.0f, 32767, 255) == 33022.0f);
    EXTLIB_CHECK(mean(2, -1.0f, -2.0f, 0.5f, -32768, 0) == -16385.25f);
    return 0;
}
