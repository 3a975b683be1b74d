/* Calls an export that lets an exception out (tests/libs/throwing_exports.cpp):
 * a std::runtime_error, or with THROW_INT an int; or with ABORT one that
 * calls abort(). The run ends at the call, naming the export, the exception
 * and where it was called. */
#include "extlib_imports.h"

int main(void) {
#if defined(THROW_INT)
    throw_int(5);
#elif defined(ABORT)
    abort_now();
#else
    (void)divide(7, 0);
#endif
    return 0;
}
