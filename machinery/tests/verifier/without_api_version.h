// Test-only, included before each of the library's own sources: they then
// define no velkor_api_version, an export the description has, which the
// verifier must report. lib_velkor.h comes first, so that the sources'
// include of it keeps the replacement below.
#pragma once

#include "extlib/lib_velkor.h"

#undef EXTLIB_EXPORT_API_VERSION
#define EXTLIB_EXPORT_API_VERSION static_assert(true)
