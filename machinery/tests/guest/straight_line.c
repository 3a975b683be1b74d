/* Fills a table with 400 stores in a row, with no branch between them, as
 * compilers emit for a large initialiser. */
#include "check.h"
#include "extlib_imports.h"

static volatile int table[400];

#define STORE_4(i) table[i] = i; table[i + 1] = i + 1; table[i + 2] = i + 2; table[i + 3] = i + 3;
#define STORE_20(i) STORE_4(i) STORE_4(i + 4) STORE_4(i + 8) STORE_4(i + 12) STORE_4(i + 16)
#define STORE_100(i) STORE_20(i) STORE_20(i + 20) STORE_20(i + 40) STORE_20(i + 60) STORE_20(i + 80)

int main(void) {
    native_lib_test("before");
    STORE_100(0) STORE_100(100) STORE_100(200) STORE_100(300)
    native_lib_test("after");
    for (int i = 0; i < 400; ++i) {
        EXTLIB_CHECK(table[i] == i);
    }
    return 0;
}
