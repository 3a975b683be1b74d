/* A test of the library's own export, as your tests of yours are written:
 * each .c file in tests/mod/ is a guest program that calls the library's
 * exports and checks what they return. What native_lib_test writes goes to
 * standard output; the test checks its result. */
#include "extlib_check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(native_lib_test("Hello from tests/mod") == 0);
    EXTLIB_CHECK(native_lib_test("") == 0);
    return 0;
}
