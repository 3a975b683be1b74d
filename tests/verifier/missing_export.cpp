// Test-only: the library's own source without the velkor_api_version export
// that src/extlib marks, which the verifier must report. lib_velkor.h is
// included first, so that lib_main.cpp's include of it keeps the
// replacement below.
#include "extlib/lib_velkor.h"

#undef EXTLIB_EXPORT_API_VERSION
#define EXTLIB_EXPORT_API_VERSION static_assert(true)

#include "../../src/extlib/lib_main.cpp"
