/* An example guest program: calls the library's native_lib_test with a
 * text from read-only data, one on the stack that starts at an odd
 * address, and one built in a buffer. Its exit status is how many calls did
 * not return 0. */
#include "extlib_imports.h"

static char buffer[64];

/* Appends `text` to `out` and returns the end of what it wrote. */
static char* append(char* out, const char* text) {
    while (*text) {
        *out++ = *text++;
    }
    *out = '\0';
    return out;
}

int main(void) {
    int failures = 0;
    failures += native_lib_test("Hello from guest code") != 0;

    /* volatile keeps the compiler from folding the stack copy back into
     * read-only data. */
    volatile char on_stack[16] __attribute__((aligned(8))) = {'#', 'o', 'n', ' ', 't', 'h', 'e',
                                                              ' ', 's', 't', 'a', 'c', 'k'};
    failures += native_lib_test((const char*)on_stack + 1) != 0;

    append(append(buffer, "built in "), "a buffer");
    failures += native_lib_test(buffer) != 0;
    return failures;
}
