/* Writes a line, then loops for ever in spin: for the time and instruction
 * limits and for stopping signals. */
#include "extlib_imports.h"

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
