// Guest mode where this velkor-host is built without an emulator for the
// guest CPU (every target but Linux x86-64).
#include "guest_run.h"

namespace velkor_host {

int run_guest_program(const std::string&, GuestLibrary&, size_t, const GuestLimits&) {
    throw HostError(
        "this velkor-host runs no guest programs: guest mode is built only for "
        "Linux x86-64, with Unicorn");
}

}  // namespace velkor_host
