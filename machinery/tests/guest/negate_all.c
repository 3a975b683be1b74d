/* negate_all(values, count): the export negates 16-bit guest values in
 * place with guest_load and guest_store; no result. */
#include "check.h"
#include "extlib_imports.h"

static short values[7] = {1, -2, 32767, -32768, 0, 300, 5};

int main(void) {
    negate_all(values + 1, 5);
    EXTLIB_CHECK(values[0] == 1);
    EXTLIB_CHECK(values[1] == 2);
    EXTLIB_CHECK(values[2] == -32767);
    EXTLIB_CHECK(values[3] == -32768);
    EXTLIB_CHECK(values[4] == 0);
    EXTLIB_CHECK(values[5] == -300);
    EXTLIB_CHECK(values[6] == 5);

    negate_all(values, 0);
    EXTLIB_CHECK(values[0] == 1);
    return 0;
}
