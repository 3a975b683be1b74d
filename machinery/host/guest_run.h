// Guest mode: runs a guest program on an emulated MIPS CPU and calls the
// extension library's exports for it, as the host runtime does for
// recompiled guest code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "guest_library.h"
#include "host_error.h"

namespace velkor_host {

// What a run may take; 0 is no limit.
struct GuestLimits {
    double seconds = 0;         // of time from the first instruction
    uint64_t instructions = 0;  // guest instructions run
};

// velkor-host's exit status when a limit stops a run; a signal's is 128 plus
// its number, as a shell reports a process the signal ended.
inline constexpr int kExitTimeLimit = 124;
inline constexpr int kExitInstructionLimit = 125;

// Runs the guest program in the ELF file `program_path`: a big-endian MIPS
// executable for the o32 ABI and MIPS III or earlier, linked in the directly
// mapped segment (0x80000000 and up). Guest memory holds `memory_size`
// bytes (a multiple of 4 KiB) from guest address 0x80000000; there is no
// memory below it. Each call to an import (a global symbol in the section
// .extlib_imports) calls the export of `library` of the same name;
// `guest_exit` ends the run. Returns the status the program passed to
// guest_exit. Throws HostError when the program cannot be loaded, names an
// import the library does not export, faults, raises a CPU exception, runs
// past a limit or is stopped by SIGINT or SIGTERM: one line naming what
// happened and where, with its exit status (1 but for a limit or a signal).
int run_guest_program(const std::string& program_path, GuestLibrary& library, size_t memory_size,
                      const GuestLimits& limits);

}  // namespace velkor_host
