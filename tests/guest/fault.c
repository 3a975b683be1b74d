/* Reads past the end of guest memory. */
#include "extlib_imports.h"

int main(void) {
    native_lib_test("before the fault");
    return *(volatile int*)0x90000000;
}
