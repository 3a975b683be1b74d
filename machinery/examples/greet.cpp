// An export that fills a guest buffer: the guide's example of a result too
// big for a register. Built into the test-only typed_exports library.
#include <cstdint>
#include <string>

#include "extlib/lib_velkor.h"

namespace mod {

// Writes "Hello, NAME!" into the guest buffer; returns how much of it fitted.
uint32_t greet(uint8_t* rdram, guest_ptr<char> buffer, uint32_t capacity, const std::string& name) {
    return static_cast<uint32_t>(guest_write_text(rdram, buffer, capacity, "Hello, " + name + "!"));
}

}  // namespace mod

EXTLIB_TYPED_EXPORT(greet, mod::greet);
