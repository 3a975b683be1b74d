// Test-only, linked with the library's code compiled without its
// velkor_api_version: the export defined read-only, which the verifier must
// report (a host may write it, and the platform keeps it out of writable
// memory).
#include "extlib/lib_velkor.h"

EXTLIB_EXPORT const uint32_t velkor_api_version;
const uint32_t velkor_api_version = velkor_interface_version;
