/* A memchr that works out the end of its range, s + n, before it searches,
 * as several vectorised C library versions have done. Where s + n wraps
 * around the address space the range looks empty and nothing is found. The
 * guest text tests link it in place of the C library's, so that a caller
 * passing a bound larger than the memory left (SIZE_MAX for "no bound")
 * gets wrong texts here, as it would from such a library. */
#include <stddef.h>
#include <stdint.h>

void* memchr(const void* s, int c, size_t n) {
    const uintptr_t end = (uintptr_t)s + n;
    /* volatile: read byte by byte, so that no compiler turns this loop back
     * into a call of memchr. */
    for (const volatile unsigned char* p = s; (uintptr_t)p < end; ++p) {
        if (*p == (unsigned char)c) {
            return (void*)(uintptr_t)p;
        }
    }
    return NULL;
}
