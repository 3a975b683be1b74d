/* label_width(text, float, int) -> int: a text pointer, a float's bits in an
 * argument word (after a word, it does not travel in f12) and an int; the
 * int result in r2, which must come back sign-extended. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK(label_width("banana", 1.5f, 3) == 27);
    EXTLIB_CHECK(label_width("", 2.0f, 5) == 0);
    /* A negative result: the comparison below is of whole 64-bit registers. */
    EXTLIB_CHECK(label_width("abc", -2.0f, 1) == -6);
    EXTLIB_CHECK(label_width("abcd", 0.5f, -7) == -14);

    volatile char on_stack[8] __attribute__((aligned(8))) = {'#', 'o', 'd', 'd'};
    EXTLIB_CHECK(label_width((const char*)on_stack + 1, 2.0f, 1) == 6);
    return 0;
}
