/* What the guest test programs share: EXTLIB_CHECK, and a comparison of
 * texts (the programs have no C library). */
#ifndef GUEST_CHECK_H
#define GUEST_CHECK_H

#include "extlib_check.h"

/* Whether the zero-terminated texts are the same. */
static inline int same_text(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

#endif
