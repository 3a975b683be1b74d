/* An export that faults after it has allocated: join copies its first two
 * texts (each too long to fit in a string object without an allocation),
 * then reaches past guest memory for the third. Its frames are abandoned
 * at the fault, and the run ends at its one line. */
#include "extlib_imports.h"

int main(void) {
    return join("a text too long to fit in a string object", "and a second one, just as long",
                (const char*)0x90000000);
}
