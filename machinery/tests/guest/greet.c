/* greet(buffer, capacity, text) -> unsigned: the export writes
 * "Hello, NAME!" into the guest buffer with guest_write_text, cut to fit,
 * and returns how much of it fitted. */
#include "check.h"
#include "extlib_imports.h"

static char buffer[32] __attribute__((aligned(8)));

static void fill(char value) {
    for (unsigned i = 0; i < sizeof buffer; ++i) {
        buffer[i] = value;
    }
}

int main(void) {
    fill('*');
    EXTLIB_CHECK(greet(buffer, sizeof buffer, "guest") == 13);
    EXTLIB_CHECK(same_text(buffer, "Hello, guest!"));
    EXTLIB_CHECK(buffer[14] == '*');

    /* Cut to fit, at an odd address, the bytes around it untouched. */
    fill('*');
    EXTLIB_CHECK(greet(buffer + 3, 6, "x") == 5);
    EXTLIB_CHECK(same_text(buffer + 3, "Hello"));
    EXTLIB_CHECK(buffer[2] == '*' && buffer[9] == '*');

    /* No room at all: nothing written. */
    fill('*');
    EXTLIB_CHECK(greet(buffer + 1, 0, "x") == 0);
    EXTLIB_CHECK(buffer[1] == '*');

    /* Bytes from 0x80 up reach the buffer unchanged. */
    EXTLIB_CHECK(greet(buffer, sizeof buffer, "\xc3\xa9t\xc3\xa9") == 13);
    EXTLIB_CHECK(same_text(buffer, "Hello, \xc3\xa9t\xc3\xa9!"));
    return 0;
}
