/* Checks that fail around ones that hold, and main returning 0: each
 * failure is named, with the values compared where the check has them, and
 * the program fails. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(native_lib_test("first") == 1);
    EXTLIB_CHECK(native_lib_test("second") == 0);
    EXTLIB_CHECK(same_text("a", "b"));
    EXTLIB_CHECK_EQUAL(native_lib_test("third") - 5, 0);
    EXTLIB_CHECK_EQUAL(native_lib_test("fourth") + 0x7fffffffffffffffLL, 7u);
    EXTLIB_CHECK_EQUAL(native_lib_test("fifth"), 0);
    EXTLIB_CHECK_TEXT_EQUAL("same", "same");
    EXTLIB_CHECK_TEXT_EQUAL("tab\there \"\xc3\xa9\"", "tab here");
    return 0;
}
