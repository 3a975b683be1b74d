// Guest mode where this velkor-host is built without an emulator for the
// guest CPU (cmake/guest_mode.cmake: no Unicorn for the target).
#include "guest_run.h"

namespace velkor_host {

int run_guest_program(const std::string&, GuestLibrary&, size_t, const GuestLimits&) {
    throw HostError(
        "this velkor-host runs no guest programs: guest mode is built for Linux x86-64, "
        "Windows x86-64 and macOS arm64, with the pinned Unicorn installed "
        "(machinery/tools/setup-debian.sh, or pip install --target .toolchain/python "
        "-r machinery/tools/requirements.txt), then configured again");
}

}  // namespace velkor_host
