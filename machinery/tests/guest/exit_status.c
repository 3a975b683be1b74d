/* Ends with main's result as the exit status, after one call. */
#include "extlib_imports.h"

int main(void) { return native_lib_test("exiting") + 42; }
