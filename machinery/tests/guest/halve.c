/* halve(uint16) -> uint16: an unsigned short in r4, the result in r2, each
 * over the type's whole range (the guest header's type takes 65535). */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(halve(65535) == 32767);
    EXTLIB_CHECK(halve(40000) == 20000);
    EXTLIB_CHECK(halve(1) == 0);
    return 0;
}
