/* Makes the failing-allocator test library's next allocation fail, then
 * calls native_lib_test with a text too long to copy without one: the
 * std::bad_alloc its runtime throws leaves the export. */
#include "extlib_guest.h"

EXTLIB_IMPORT(void, fail_allocations_after, (int count));
EXTLIB_IMPORT(int, native_lib_test, (const char* text));

int main(void) {
    fail_allocations_after(0);
    return native_lib_test("a text too long for a string object to hold it without an allocation");
}
