// Coverage-guided fuzzer (libFuzzer) for the guest program loader
// (host/guest_elf.cpp): any bytes, read as a guest program's ELF file for a
// guest memory of 1 MiB. A refusal is a HostError; a program the loader
// accepts must hold what a run relies on, each address inside guest memory,
// each byte to load inside the file and no two segments on one address, and
// must load. Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "guest_elf.h"
#include "host_error.h"
#include "mod_velkor.h"

namespace {

constexpr size_t kMemorySize = size_t{1} << 20;

bool in_memory(uint64_t address, uint64_t size) {
    return address >= velkor_guest_memory_base && size <= kMemorySize &&
           address - velkor_guest_memory_base <= kMemorySize - size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    velkor_host::GuestProgram program;
    try {
        program = velkor_host::read_guest_program(file, "input", kMemorySize);
    } catch (const velkor_host::HostError&) {
        return 0;
    }
    check(!program.segments.empty(), "accepted with no segment");
    bool entry_loaded = false;
    for (const velkor_host::GuestSegment& segment : program.segments) {
        check(in_memory(segment.address, segment.memory_size), "a segment outside guest memory");
        check(segment.file_size <= segment.memory_size, "a segment's file part larger than it");
        check(segment.file_offset <= size && segment.file_size <= size - segment.file_offset,
              "a segment's file part outside the file");
        entry_loaded = entry_loaded || (program.entry >= segment.address &&
                                        program.entry - segment.address < segment.file_size);
    }
    check(entry_loaded, "an entry point in no segment's contents");
    for (const velkor_host::GuestSegment& a : program.segments) {
        for (const velkor_host::GuestSegment& b : program.segments) {
            check(&a == &b || b.address - a.address >= a.memory_size, "overlapping segments");
        }
    }
    for (const auto& [address, name] : program.imports) {
        check(!name.empty(), "an import without a name");
        check(address % 4 == 0 && address >= program.imports_begin && address < program.imports_end,
              "an import stub outside .extlib_imports");
        check(program.function_at(address) != nullptr && *program.function_at(address) == name,
              "an import stub that is not its own function");
    }
    if (!program.imports.empty()) {
        check(in_memory(program.imports_begin, program.imports_end - program.imports_begin),
              ".extlib_imports outside guest memory");
    }
    std::vector<uint8_t> image(kMemorySize);
    velkor_host::load_guest_program(program, file, image);
    return 0;
}
