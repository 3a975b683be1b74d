// Guest mode: runs a guest program on an emulated MIPS CPU and calls the
// extension library's exports for it, as the host runtime does for
// recompiled guest code.
#pragma once

#include <cstddef>
#include <string>

#include "guest_host.h"

namespace velkor_host {

// Runs the guest program in the ELF file `program_path`: a big-endian MIPS
// executable for the o32 ABI and MIPS III or earlier, linked in the directly
// mapped segment (0x80000000 and up). Guest memory holds `memory_size`
// bytes (a multiple of 4 KiB) at physical address 0. Each call to an import
// (a function symbol in the section .extlib_imports) calls the export of
// `library` of the same name; `guest_exit` ends the run. Returns the status
// the program passed to guest_exit. Throws HostError when the program
// cannot be loaded or run, names an import the library does not export, or
// faults.
int run_guest_program(const std::string& program_path, const ExtensionLibrary& library,
                      size_t memory_size);

}  // namespace velkor_host
