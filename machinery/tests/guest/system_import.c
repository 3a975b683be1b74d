/* Imports the C library's system, which the library's dependencies export
 * but the library does not: the host must refuse the program. */
#include "extlib_imports.h"

EXTLIB_IMPORT(int, system, (const char* command));

int main(void) {
    native_lib_test("ran");
    return system("echo escaped >&2");
}
