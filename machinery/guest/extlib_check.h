/* Checks for guest programs that test a library, such as the tests in
 * tests/mod/, run by `velkor-host --guest`:
 *
 *   #include "extlib_check.h"
 *   #include "extlib_imports.h"
 *
 *   int main(void) {
 *       EXTLIB_CHECK(label_width("banana", 1.5f, 3) == 27);
 *       return 0;
 *   }
 *
 * A check that fails names its file, line and expression on velkor-host's
 * standard error ("label_width.c:5: check failed: label_width(...) == 27")
 * and makes the program's exit status 1, however main ends; the program
 * goes on, so that every check that fails is named. */
#ifndef EXTLIB_CHECK_H
#define EXTLIB_CHECK_H

#include "extlib_guest.h"

/* Reports a failed check to the host, which prints it and fails the run. */
EXTLIB_IMPORT(void, guest_check_failed, (const char* file, int line, const char* expression));

/* Checks that `condition` holds. */
#define EXTLIB_CHECK(condition) \
    ((condition) ? (void)0 : guest_check_failed(__FILE__, __LINE__, #condition))

#endif
