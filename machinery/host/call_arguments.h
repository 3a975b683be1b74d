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

// A call's arguments as the command line gives them, and the guest bytes
// their texts were placed in: [texts_begin, texts_end), empty without texts.
struct CallArguments {
    GuestArguments arguments;
    uint32_t texts_begin = 0;
    uint64_t texts_end = 0;

    // Places the arguments with their stack frame at the top of guest
    // memory (GuestArguments::place_at_top). Only the frame's words beyond
    // the fourth are written, so a frame of four words may cover texts; one
    // whose stack words would overwrite them throws HostError.
    void place(velkor_context& ctx, const GuestMemory& memory) const;
};

// Parses `args`, one per parameter of `described`: each the bare value (or
// one with its type's prefix), texts placed in `memory` one after another
// from `address` on. Throws UsageError naming the parameter on a wrong
// number of arguments or a value its type cannot hold.
CallArguments described_arguments(const DescribedExport& described,
                                  const std::vector<std::string>& args, uint32_t address,
                                  const GuestMemory& memory);

// Parses `args`, each typed by its prefix (a bare argument is a text),
// placing texts as described_arguments does. Throws UsageError on a value
// that cannot be read or a misspelt prefix.
CallArguments prefixed_arguments(const std::vector<std::string>& args, uint32_t address,
                                 const GuestMemory& memory);

}  // namespace velkor_host
