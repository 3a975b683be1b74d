/* Imports native_lib_test through a stub written by hand, as assembly code
 * has one: a global label in .extlib_imports without a type or a size. */
#include "extlib_guest.h"

int native_lib_test(const char* text);

__asm__(
    ".pushsection .extlib_imports, \"ax\", @progbits\n"
    ".globl native_lib_test\n"
    ".balign 8\n"
    ".set push\n"
    ".set noreorder\n"
    "native_lib_test:\n"
    "    jr $ra\n"
    "    nop\n"
    ".set pop\n"
    ".popsection\n");

int main(void) { return native_lib_test("by hand") + 7; }
