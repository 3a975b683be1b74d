/* Reads past the end of guest memory. */
#include "velkor_guest.h"

EXTLIB_IMPORT(int, native_lib_test, (const char* text));

int main(void) {
    native_lib_test("before the fault");
    return *(volatile int*)0x90000000;
}
