/* join(text, text, text) -> bool: three text pointers in r4-r6; the export
 * writes them joined by '|' and a line feed to standard output, and returns
 * whether any was empty. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(join("one", "two", "three") == 0);
    EXTLIB_CHECK(join("x", "", "z") == 1);
    volatile char on_stack[8] __attribute__((aligned(8))) = {'#', 's', 't', 'a', 'c', 'k'};
    EXTLIB_CHECK(join((const char*)on_stack + 1, "line\nfeed", "\xc3\xa9") == 0);
    return 0;
}
