/* Checks for guest test programs: the first check that fails ends the
 * program with its number (counted from 1 in the order the checks run) as
 * the exit status. */
#ifndef GUEST_CHECK_H
#define GUEST_CHECK_H

#include "velkor_guest.h"

static int checks_run;

#define CHECK(condition)            \
    do {                            \
        ++checks_run;               \
        if (!(condition)) {         \
            guest_exit(checks_run); \
        }                           \
    } while (0)

/* Whether the zero-terminated texts are the same. */
static inline int same_text(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

#endif
