// Test-only, linked with the library's code: an export that is not
// described, which the verifier must report.
#include "extlib/lib_velkor.h"

EXTLIB_EXPORT void stray_export(uint8_t*, velkor_context* ctx) { _return(ctx, 1); }
