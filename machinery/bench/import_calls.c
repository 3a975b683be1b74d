/* Calls native_lib_test("x") CALLS times from guest code: the program that
 * bench/guest_calls.py times in velkor-host's guest mode. */
#include "extlib_imports.h"

int main(void) {
    int failures = 0;
    for (int i = 0; i < CALLS; ++i) {
        failures += native_lib_test("x") != 0;
    }
    return failures;
}
