// The host side of a native call, as the host runtime does it: guest memory
// in its byte-swapped layout, a loaded extension library, and its exports.
// Used by the velkor-host command and, as their fixture, by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mod_velkor.h"

namespace velkor_host {

// A failure the host reports to its user in one line, and the exit status
// velkor-host ends with for it.
class HostError : public std::runtime_error {
 public:
    explicit HostError(const std::string& what, int exit_status = 1)
        : std::runtime_error(what), exit_status_(exit_status) {}
    int exit_status() const { return exit_status_; }

 private:
    int exit_status_;
};

inline constexpr size_t kDefaultMemorySize = size_t{8} << 20;

// Every guest pointer an export can be handed names a host byte in the
// 4 GiB from `rdram`: the address rule sign-extends it and adds 0x80000000,
// modulo 2^64.
inline constexpr uint64_t kGuestAddressSpan = uint64_t{1} << 32;

// Guest memory as the host keeps it: 32-bit words in host byte order, so the
// guest byte at address A lies at host offset (A - 0x80000000) XOR 3. It is
// the start of a reservation of the whole range a guest pointer can name, and
// a page more, of which only the first `size` bytes are accessible: a read or
// write past the end, or anywhere a wild pointer leads, faults inside it
// (call_export reports that) instead of reaching the host's own memory.
class GuestMemory {
 public:
    enum class Writes {
        kDirect,   // exports and the host write it directly
        kTracked,  // exports see it read-only; call_export makes each page
                   // they write writable and remembers it (Linux only)
    };

    // `size` bytes, zero-filled; a positive multiple of 4 (of the page size
    // when tracked).
    explicit GuestMemory(size_t size = kDefaultMemorySize, Writes writes = Writes::kDirect);
    ~GuestMemory();
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    // What the host hands an export as `rdram`.
    uint8_t* rdram() const { return rdram_; }
    // The same bytes, always writable: where the host itself writes them.
    uint8_t* host_view() const { return host_view_; }
    size_t size() const { return size_; }
    size_t page_size() const { return page_size_; }

    // Whether guest addresses [address, address + length) are all in memory.
    bool contains(uint32_t address, size_t length) const;

    // The host byte (in host_view()) that holds the guest byte at `address`;
    // throws HostError outside guest memory.
    uint8_t& at(uint32_t address) const;

    // Writes `bytes` at `address` in guest order; throws HostError when they
    // do not fit.
    void write(uint32_t address, std::string_view bytes) const;

    // Writes `text` and its terminating zero byte at `address`.
    void write_text(uint32_t address, std::string_view text) const;

    // Reads `length` guest bytes at `address`.
    std::string read(uint32_t address, size_t length) const;

    // Makes all of guest memory read-only (or writable again): a write by an
    // export then faults. Not for tracked memory.
    void set_read_only(bool read_only) const;

    // Tracked memory: the indexes of the pages exports wrote since the last
    // call of protect_written(), which makes them read-only again.
    std::span<const uint32_t> written_pages() const { return {written_.data(), written_count_}; }
    void protect_written();

    // What a fault at host address `address` is to this memory.
    enum class Fault { kNotMine, kTrackedWrite, kOutside };
    // Classifies the fault, and for a tracked write makes the page writable;
    // safe in a signal handler.
    Fault on_fault(const void* address);

 private:
    void map_tracked(size_t body);

    uint8_t* mapping_ = nullptr;  // the reservation
    size_t mapping_size_ = 0;
    uint8_t* rdram_ = nullptr;
    uint8_t* host_view_ = nullptr;
    size_t size_ = 0;
    size_t page_size_ = 0;
    bool tracked_ = false;
    // Room for every page, so that a fault never allocates.
    std::vector<uint32_t> written_;
    size_t written_count_ = 0;
    std::vector<uint8_t> page_written_;
};

// Calls `function`, the export `name`, with guest memory and `ctx` as the
// host runtime does, and reports an access of the export anywhere in
// `memory`'s reservation outside guest memory (a wild guest pointer): on
// POSIX systems it throws HostError naming the export and the guest
// address; on Windows, where the export's frames cannot be left that way,
// it writes that line to standard error, after flushing standard output,
// and ends the process with status 1. Other faults are left to whoever
// handled them before.
void call_export(const std::string& name, velkor_export_function function, GuestMemory& memory,
                 velkor_context& ctx);

// An extension library opened with the platform's dynamic loader.
class ExtensionLibrary {
 public:
    // Opens the library at `path`; throws HostError saying why it could not.
    explicit ExtensionLibrary(const std::string& path);
    ~ExtensionLibrary();
    ExtensionLibrary(const ExtensionLibrary&) = delete;
    ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

    // The address of the exported symbol `name`, or nullptr.
    void* find(const std::string& name) const;

    // The exported function `name`; throws HostError when there is none.
    velkor_export_function function(const std::string& name) const;

    // The value of the exported `velkor_api_version`; throws HostError when
    // the library has none.
    uint32_t api_version() const;

    const std::string& path() const { return path_; }

 private:
    std::string path_;
    void* handle_ = nullptr;
};

// Parses a guest address or size given in decimal or 0x-hexadecimal; throws
// HostError naming `what` on anything else or on overflow.
uint64_t parse_number(std::string_view text, std::string_view what);

// Parses a non-negative number of seconds, such as 2 or 0.5; throws
// HostError naming `what` on anything else.
double parse_seconds(std::string_view text, std::string_view what);

// The arguments of one guest call, in order, placed as guest code places
// them under the o32 calling convention: argument words 0-3 in r4-r7 (each
// held sign-extended), word k >= 4 at sp + 4k; a 64-bit value in an aligned
// pair of words, high word first; f12 and f14 for the first two arguments
// while every argument before them is floating point (those keep their
// words, unwritten). The library's helpers implement the same rules on
// their side; the tests hold the two against each other.
class GuestArguments {
 public:
    // A 32-bit word: an integer of up to 32 bits, a bool or a guest pointer.
    GuestArguments& add_word(uint32_t value);
    // A 64-bit integer.
    GuestArguments& add_int64(uint64_t value);
    GuestArguments& add_float(float value);
    GuestArguments& add_double(double value);

    // How many argument words the arguments take, padding included.
    int word_count() const;

    // The size of the stack frame the call needs at sp: the 16 bytes the
    // caller reserves for words 0-3, then the words beyond, rounded up to 8.
    uint32_t frame_size() const;

    // Sets the argument registers and r29 = `sp` (8-aligned) in `ctx`, and
    // writes the words beyond the fourth into `memory` at sp + 16 on. Leaves
    // every other register, and the words 0-3 reserve, as they are. Throws
    // HostError when the stack words do not fit in guest memory.
    void place(velkor_context& ctx, const GuestMemory& memory, uint32_t sp) const;

 private:
    enum class Kind { kWord, kPair, kFloat, kDouble };
    struct Argument {
        Kind kind;
        uint64_t bits;  // the value's bits: a word in the low half
    };
    std::vector<Argument> arguments_;
};

}  // namespace velkor_host
