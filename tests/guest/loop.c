/* Writes a line, then loops for ever in spin: for the time and instruction
 * limits and for stopping signals. */
#include "velkor_guest.h"

EXTLIB_IMPORT(int, native_lib_test, (const char* text));

volatile int stop;

__attribute__((noinline)) static void spin(void) {
    while (!stop) {
    }
}

int main(void) {
    native_lib_test("looping");
    spin();
    return 0;
}
