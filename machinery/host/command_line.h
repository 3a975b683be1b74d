// velkor-host's command line: its usage, its options and the values they take.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "export_description.h"
#include "guest_memory.h"
#include "guest_run.h"
#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {

// A command line that cannot be followed as given (exit status 2).
class UsageError : public std::runtime_error {
 public:
    using std::runtime_error::runtime_error;
};

// Parses a guest address or size given in decimal or 0x-hexadecimal; throws
// UsageError naming `what` on anything else or on overflow.
uint64_t parse_number(std::string_view text, std::string_view what);

// Parses a non-negative number of seconds, such as 2 or 0.5, up to 10^9;
// throws UsageError naming `what` on anything else.
double parse_seconds(std::string_view text, std::string_view what);

// Seconds a guest program may run for when --timeout does not say.
constexpr double kDefaultTimeout = 30;

// What the command line asks for.
struct Options {
    uint64_t address = velkor_guest_memory_base;
    uint64_t memory = kDefaultMemorySize;
    ResultForm result;  // --result, or r2 signed
    bool guest = false;
    bool address_given = false;
    bool result_given = false;
    std::string exports;  // --exports
    GuestLimits limits{kDefaultTimeout, 0};
    bool limits_given = false;
    uint32_t api_version = velkor_interface_version;
    std::string program;         // with --guest
    std::string library_server;  // --test-only-library-server
    std::string library;
    std::string export_name;
    std::vector<std::string> arguments;
};

// Writes the usage error's one line, and where the usage is, to standard
// error; returns velkor-host's exit status for it.
int usage_error(const std::string& message);

// The options of the command line `argv`, or nothing when it asks for the
// usage alone (--help), which is then printed. Throws UsageError on a
// command line that cannot be followed, a bad option value included.
std::optional<Options> parse(int argc, char** argv);

}  // namespace velkor_host
