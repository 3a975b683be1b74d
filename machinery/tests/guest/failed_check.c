/* Two checks that fail around one that holds, and main returning 0: each
 * failure is named, and the program fails. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(native_lib_test("first") == 1);
    EXTLIB_CHECK(native_lib_test("second") == 0);
    EXTLIB_CHECK(same_text("a", "b"));
    return 0;
}
