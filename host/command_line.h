// velkor-host's command line: the values its options take.
#pragma once

#include <cstdint>
#include <string_view>

#include "host_error.h"

namespace velkor_host {

// Parses a guest address or size given in decimal or 0x-hexadecimal; throws
// HostError naming `what` on anything else or on overflow.
uint64_t parse_number(std::string_view text, std::string_view what);

// Parses a non-negative number of seconds, such as 2 or 0.5; throws
// HostError naming `what` on anything else.
double parse_seconds(std::string_view text, std::string_view what);

}  // namespace velkor_host
