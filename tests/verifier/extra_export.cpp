// Test-only, linked with lib_main.cpp: an export that src/extlib does not
// mark, which the verifier must report.
#include "extlib/lib_velkor.h"

EXTLIB_EXPORT void stray_export(uint8_t*, velkor_context* ctx) { _return(ctx, 1); }
