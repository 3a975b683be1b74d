// The machinery's own sample library: the interface version and
// native_lib_test, as the template's src/extlib/lib_main.cpp has them, so
// that the machinery's tests (library, load, fault, fuzz, benchmarks, the
// verifier's fixtures, the emulators, the sanitizers) have a library of
// their own whatever a mod's src/extlib/ holds. Built as a deliverable is,
// never shipped.
#include <cstdint>
#include <iostream>
#include <string>

#include "extlib/lib_velkor.h"

EXTLIB_EXPORT_API_VERSION;

// Writes the guest text at argument 0 and a line feed to standard output,
// in one insertion so that lines from several threads never tear, and
// returns 0 to the guest.
EXTLIB_EXPORT void native_lib_test(uint8_t* rdram, velkor_context* ctx) {
    std::string mod_text = _arg_string<0>(rdram, ctx);
    mod_text += '\n';  // the string has room for it: no second allocation
    if (!std::cout.good()) {
        std::cout.clear();  // an earlier failed write must not silence this one
    }
    std::cout << mod_text;
    _return(ctx, 0);
}
EXTLIB_DESCRIBE_EXPORT(int, native_lib_test, (std::string text));
