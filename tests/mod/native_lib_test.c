/* A test of native_lib_test: a guest program that calls the export and
 * checks what it returns. What the export writes to standard output is
 * checked against native_lib_test.stdout beside this file. */
#include "extlib_check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK_EQUAL(native_lib_test("Hello from tests/mod"), 0);
    EXTLIB_CHECK_EQUAL(native_lib_test(""), 0);
    return 0;
}
