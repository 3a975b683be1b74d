// A host whose call of an export fails: what a host sees when an exception
// leaves an export of a library that carries its own copy of the C++ runtime.
// Built twice, by the library's compiler and by another one (see
// reliability.cmake); exception_escape_test.py runs both.
//
// usage: exception_host LIBRARY   (LIBRARY: the failing-allocator test library)
//
// Makes one ordinary call of native_lib_test, then makes the library's
// allocations fail and calls it again inside a handler for every exception.
// Reports each step on standard error:
//   ordinary call: r2 = 0
//   failing call: caught std::bad_alloc | caught another exception | returned
//   r2 unchanged | r2 changed
// and exits 0. When the exception cannot reach the handler, the process ends
// before the second line, as the platform ends it.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "guest_host.h"
#include "guest_test_helpers.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    velkor_host::ExtensionLibrary library(argv[1]);
    velkor_host::GuestMemory memory(size_t{1} << 16);
    const uint32_t address = velkor_host::kGuestBase + 1;
    memory.write_text(address, std::string(1000, 'x'));  // too long to fit in the string object

    velkor_context ctx{};
    ctx.r4 = guest_pointer(address);
    ctx.r2 = 0x1234;
    library.function("native_lib_test")(memory.rdram(), &ctx);
    std::fflush(stdout);
    std::fprintf(stderr, "ordinary call: r2 = %llu\n", static_cast<unsigned long long>(ctx.r2));

    velkor_context fail{};
    library.function("fail_allocations_after")(memory.rdram(), &fail);  // r4 = 0: the next one
    ctx.r2 = 0x1234;
    const char* outcome = "returned";
    try {
        library.function("native_lib_test")(memory.rdram(), &ctx);
    } catch (const std::bad_alloc&) {
        outcome = "caught std::bad_alloc";
    } catch (...) {
        outcome = "caught another exception";
    }
    std::fprintf(stderr, "failing call: %s\n", outcome);
    std::fprintf(stderr, "r2 %s\n", ctx.r2 == 0x1234 ? "unchanged" : "changed");
    return 0;
}
