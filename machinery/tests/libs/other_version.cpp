// A test-only library built for another version of the native-call
// interface than the host's: the host refuses it unless told to accept it.
#include <cstdint>

#include "extlib/lib_velkor.h"

// Declared, then defined, as EXTLIB_EXPORT_API_VERSION does.
EXTLIB_EXPORT uint32_t velkor_api_version;
uint32_t velkor_api_version = velkor_interface_version + 1;

EXTLIB_EXPORT void native_lib_test(uint8_t*, velkor_context* ctx) { _return(ctx, 7); }
EXTLIB_DESCRIBE_EXPORT(int, native_lib_test, ());
