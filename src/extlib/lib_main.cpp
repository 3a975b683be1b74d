// The library's exports: the native-call interface version and the test
// entry point. Add your own exports here: a C++ function made an export by
// EXTLIB_TYPED_EXPORT, or one that reads the record itself, marked
// EXTLIB_EXPORT and described by EXTLIB_DESCRIBE_EXPORT (lib_velkor.h).
#include <cstdint>
#include <iostream>
#include <string>

#include "extlib/lib_velkor.h"

// The version of the native-call interface this library speaks, which the
// host reads when it loads the library.
EXTLIB_EXPORT_API_VERSION;

// Writes the guest text at argument 0 and a line feed to standard output,
// without flushing, and returns 0 to the guest.
EXTLIB_EXPORT void native_lib_test(uint8_t* rdram, velkor_context* ctx) {
    std::string mod_text = _arg_string<0>(rdram, ctx);
    // The text and its line feed go out in one insertion, which the stream
    // writes with one locked write, so that no other thread's output falls
    // between them. The text's string has room for the line feed: appending
    // it allocates nothing.
    mod_text += '\n';
    // This std::cout is the library's own C++ runtime's, out of the host's
    // reach: a write that failed in an earlier call would leave it failed,
    // and every later call silent, for as long as the library stays loaded.
    // Each call starts from a good state (no setting changes), so a failed
    // write loses only the bytes of the call it happened in.
    if (!std::cout.good()) {
        std::cout.clear();
    }
    std::cout << mod_text;
    _return(ctx, 0);
}
EXTLIB_DESCRIBE_EXPORT(int, native_lib_test, (std::string text));
