/* A mod test of label_width, as tests/mod/ holds one: a guest program that
 * calls the export and checks what it returns. */
#include "extlib_check.h"
#include "extlib_imports.h"

int main(void) {
    EXTLIB_CHECK_EQUAL(label_width("banana", 1.5f, 3), 27);
    EXTLIB_CHECK_EQUAL(label_width("", 2.0f, 5), 0);
    return 0;
}
