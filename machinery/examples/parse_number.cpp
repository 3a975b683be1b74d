// An export that must not take its host down: it catches what it throws
// and reports it through the record. Built into the test-only
// typed_exports library; a guest test makes it throw.
#include <cstdint>
#include <exception>
#include <string>

#include "extlib/lib_velkor.h"

namespace mod {

// The number the guest text holds, or 0 with *failed set to 1 when it holds
// none: what std::stoi throws stays inside the export.
int32_t parse_number(uint8_t* rdram, std::string text, guest_ptr<int32_t> failed) {
    try {
        const int32_t value = std::stoi(text);
        guest_store(rdram, failed, 0);
        return value;
    } catch (const std::exception&) {  // std::invalid_argument, std::out_of_range
        guest_store(rdram, failed, 1);
        return 0;
    }
}

}  // namespace mod

EXTLIB_TYPED_EXPORT(parse_number, mod::parse_number);
