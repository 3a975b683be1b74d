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

// A guest array placed for a guest pointer parameter (array:V,V,... or
// buffer:N on the command line), which velkor-host shows after the call.
struct PlacedArray {
    std::string label;       // the parameter's: "values (int16*)"
    DescribedValue element;  // what it holds
    uint32_t address = 0;
    uint32_t count = 0;  // elements
};

// A call's arguments as the command line gives them, and the guest bytes
// their texts and arrays were placed in: [placed_begin, placed_end), empty
// without any.
struct CallArguments {
    GuestArguments arguments;
    std::vector<PlacedArray> arrays;
    uint32_t placed_begin = 0;
    uint64_t placed_end = 0;

    // Places the arguments with their stack frame at the top of guest
    // memory (GuestArguments::place_at_top). Only the frame's words beyond
    // the fourth are written, so a frame of four words may cover texts; one
    // whose stack words would overwrite them throws HostError.
    void place(velkor_context& ctx, const GuestMemory& memory) const;

    // Each placed array as the call left it, a line each: "values (int16*):
    // [-1, 2, -3]", an array of char as its text up to its zero byte.
    std::vector<std::string> shown_arrays(const GuestMemory& memory) const;
};

// Parses `args`, one per parameter of `described`: each the bare value (or
// one with its type's prefix), texts and arrays placed in `memory` one
// after another from `address` on. A guest pointer's value is a guest
// address, or array:V,V,... (its elements, each read as the pointee's type)
// or buffer:N (N zeroed elements), placed and passed by address; a pointer
// to char also takes text:T. Throws UsageError naming the parameter on a
// wrong number of arguments or a value its type cannot hold.
CallArguments described_arguments(const DescribedExport& described,
                                  const std::vector<std::string>& args, uint32_t address,
                                  const GuestMemory& memory);

// Parses `args`, each typed by its prefix (a bare argument is a text),
// placing texts as described_arguments does. Throws UsageError on a value
// that cannot be read or a misspelt prefix.
CallArguments prefixed_arguments(const std::vector<std::string>& args, uint32_t address,
                                 const GuestMemory& memory);

}  // namespace velkor_host
