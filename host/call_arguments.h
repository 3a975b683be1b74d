// A native call's guest arguments as velkor-host's command line gives them:
// each parsed by the type its export's description gives the parameter, or,
// for a library without a description, by its own prefix (int:, int64:,
// float:, double:, text:).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "export_description.h"
#include "guest_arguments.h"
#include "guest_memory.h"

namespace velkor_host {

// Parses `args`, one per parameter of `described`, into `arguments`: each
// the bare value (or one with its type's prefix), texts placed in `memory`
// one after another from `address` on. Throws UsageError naming the
// parameter on a wrong number of arguments or a value its type cannot hold.
// Returns the guest address after the last text.
uint64_t add_described_arguments(const DescribedExport& described,
                                 const std::vector<std::string>& args, uint32_t address,
                                 const GuestMemory& memory, GuestArguments& arguments);

// Parses `args`, each typed by its prefix (a bare argument is a text), into
// `arguments`, placing texts as add_described_arguments does. Throws
// UsageError on a value that cannot be read or a misspelt prefix.
uint64_t add_prefixed_arguments(const std::vector<std::string>& args, uint32_t address,
                                const GuestMemory& memory, GuestArguments& arguments);

}  // namespace velkor_host
