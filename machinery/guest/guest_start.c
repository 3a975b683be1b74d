/* The guest program's entry point, and the few C library functions the
 * compiler may call on its own (for a struct copy or an array's
 * initialiser) even in freestanding code. The host sets sp near the top of
 * guest memory, with room for the 16 bytes a callee may store its register
 * arguments in, and gp from _gp; memory the program's segments leave out is
 * zero. */
#include <stddef.h>

#include "extlib_guest.h"

EXTLIB_IMPORT(void, guest_exit, (int status));

void _start(void) { guest_exit(main()); }

void* memcpy(void* destination, const void* source, size_t length) {
    unsigned char* out = destination;
    const unsigned char* in = source;
    while (length--) {
        *out++ = *in++;
    }
    return destination;
}

void* memmove(void* destination, const void* source, size_t length) {
    unsigned char* out = destination;
    const unsigned char* in = source;
    if (out < in) {
        while (length--) {
            *out++ = *in++;
        }
    } else {
        while (length--) {
            out[length] = in[length];
        }
    }
    return destination;
}

void* memset(void* destination, int value, size_t length) {
    unsigned char* out = destination;
    while (length--) {
        *out++ = (unsigned char)value;
    }
    return destination;
}

int memcmp(const void* a, const void* b, size_t length) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; length; --length, ++x, ++y) {
        if (*x != *y) {
            return *x - *y;
        }
    }
    return 0;
}
