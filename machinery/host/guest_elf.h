// Reading a guest program for guest mode: a big-endian MIPS ELF executable
// for the o32 ABI and MIPS III or earlier, linked in the directly mapped
// segment (guest/guest.ld). Apart from the run so that the loader's fuzzer
// links it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor_host {

// A loadable segment: `file_size` bytes of the file from `file_offset`,
// then zeros up to `memory_size`, at guest address `address`.
struct GuestSegment {
    uint32_t address = 0;
    uint32_t memory_size = 0;
    size_t file_offset = 0;
    uint32_t file_size = 0;
};

// A function of the program, from its symbol table, for naming a pc.
struct GuestFunction {
    std::string name;
    uint32_t size = 0;  // 0 when the symbol gives none
};

// What a run needs of the program. Every address lies inside guest memory.
struct GuestProgram {
    uint32_t entry = 0;
    std::optional<uint32_t> gp;               // the symbol _gp
    std::vector<GuestSegment> segments;       // at least one
    std::map<uint32_t, std::string> imports;  // each stub's address and name
    uint32_t imports_begin = 0;               // the section .extlib_imports
    uint32_t imports_end = 0;
    std::map<uint32_t, GuestFunction> functions;  // by address

    // The name of the function whose code holds `address`, or nullptr.
    const std::string* function_at(uint32_t address) const;
};

// The imports the host serves itself (guest/extlib_guest.h and
// guest/extlib_check.h declare them): the one that ends a run, its argument
// being the exit status, and the one that reports a failed check.
inline constexpr const char* kExitImport = "guest_exit";
inline constexpr const char* kCheckFailedImport = "guest_check_failed";

// Whether the host serves the import `name` itself, not the library.
inline bool is_host_import(const std::string& name) {
    return name == kExitImport || name == kCheckFailedImport;
}

// Reads the program in `file`, the whole ELF file (`path` names it in
// messages), for guest memory of `memory_size` bytes from 0x80000000.
// Throws HostError naming the first defect found: a file that is not such
// an executable, metadata that cannot be read, a segment outside guest
// memory, no loadable segment, an entry point in none, and in
// .extlib_imports anything but import stubs (each global symbol there is
// one, typed as a function or not) inside the section.
GuestProgram read_guest_program(std::span<const uint8_t> file, const std::string& path,
                                size_t memory_size);

// Copies the program's segments out of `file` into `image`, guest memory in
// the guest's byte order (index 0 is guest address 0x80000000), which must
// be the size `program` was read for and zero-filled.
void load_guest_program(const GuestProgram& program, std::span<const uint8_t> file,
                        std::span<uint8_t> image);

// What a program file may hold beyond what guest memory takes: the sections
// that are not loaded (symbols, names, debug information).
inline constexpr uint64_t kUnloadedAllowance = uint64_t{64} << 20;

// The whole file at `path`, of at most `limit` bytes, checked before it is
// read where the file has a size; nothing once `stop` is set (by a signal)
// while it is read. Throws HostError when it cannot be read or is larger.
std::optional<std::vector<uint8_t>> read_guest_file(const std::string& path, uint64_t limit,
                                                    const std::atomic<int>& stop);

}  // namespace velkor_host
