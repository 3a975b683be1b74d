/* Ends with main's result as the exit status, after one call. */
#include "velkor_guest.h"

EXTLIB_IMPORT(int, native_lib_test, (const char* text));

int main(void) { return native_lib_test("exiting") + 42; }
