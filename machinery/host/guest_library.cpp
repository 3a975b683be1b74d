/*
 * Chooses the library's implementation from the server name alone: empty loads it into this
 * process, anything else needs a non-Windows build.
 */
#include "guest_library.h"

#if !defined(_WIN32)
#include "emulated_library.h"
#endif

namespace velkor_host {

std::unique_ptr<GuestLibrary> open_guest_library(const std::string& path,
                                                 const std::string& server) {
    if (server.empty()) {
        return std::make_unique<LoadedLibrary>(path);
    }
#if defined(_WIN32)
    // EmulatedLibrary's header is left out on Windows, so naming a server throws here.
    throw HostError("--test-only-library-server needs a POSIX system");
#else
    return std::make_unique<EmulatedLibrary>(path, server);
#endif
}

}  // namespace velkor_host
