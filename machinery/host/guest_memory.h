// Guest memory as the host runtime keeps it, in its byte-swapped layout, and
// the call of an export that guards it. Used by the velkor-host command and,
// as their fixture, by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {

inline constexpr size_t kDefaultMemorySize = size_t{8} << 20;

// Every guest pointer an export can be handed names a host byte in the
// 4 GiB from `rdram`: the address rule sign-extends it and adds 0x80000000,
// modulo 2^64.
inline constexpr uint64_t kGuestAddressSpan = uint64_t{1} << 32;

// A 32-bit guest word, an address too, as the CPU's 64-bit registers hold
// it: sign-extended.
inline constexpr gpr sign_extended(uint32_t word) {
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(word)));
}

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
                   // they write writable and remembers it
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

    // "0x80000000 to 0x807fffff": the guest addresses memory holds, as the
    // messages name them.
    std::string range() const;

    // Whether guest addresses [address, address + length) are all in memory.
    bool contains(uint32_t address, size_t length) const;

    // The host byte (in host_view()) that holds the guest byte at `address`;
    // throws HostError outside guest memory.
    uint8_t& at(uint32_t address) const;

    // Writes `bytes` at `address` in guest order; throws HostError when they
    // do not fit.
    void write(uint32_t address, std::string_view bytes) const;

    // Writes the 32-bit `word` at `address` as guest code stores it,
    // big-endian; throws HostError when it does not fit.
    void write_word(uint32_t address, uint32_t word) const;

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
    // Tracked memory: notes that the page `index` was written, by an export
    // that runs elsewhere (under an emulator) and sent it back.
    void note_written(uint32_t index);

    // What a fault at host address `address` is to this memory.
    enum class Fault { kNotMine, kTrackedWrite, kOutside };
    // Classifies the fault, and for a tracked write makes the page writable;
    // safe in a signal handler.
    Fault on_fault(const void* address);

 private:
    void map_tracked(size_t body);

    uint8_t* mapping_ = nullptr;  // the reservation
    size_t mapping_size_ = 0;
#if defined(_WIN32)
    size_t view_size_ = 0;  // of the tracked view at the start of the reservation
#endif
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

// An export's access outside guest memory, which left the export's frames
// without unwinding them: what they held is abandoned, so the process is
// to end at its report (std::_Exit), without the exit-time work (a leak
// checker's report of those frames' memory included).
class ExportFault : public HostError {
 public:
    using HostError::HostError;
};

// The message of the export `name`'s access at `offset` bytes from rdram,
// outside guest memory: "NAME accessed guest address A, outside guest
// memory (RANGE)".
std::string outside_guest_memory(const std::string& name, const GuestMemory& memory,
                                 uint64_t offset);

// The C++ name of the type whose mangled name (as type_info::name gives it)
// is `mangled`.
std::string type_name(const char* mangled);

// The message of an exception that left the export `name`, `exception`
// being its type and, for a std::exception, ": " and its what().
std::string exception_line(const std::string& name, const std::string& exception);

// What a fault's line ends with, after the export and the address: where
// the export was called from ("; called at pc ..."), or nothing.
using CallSite = std::function<std::string()>;

// Called by the fault handler when an export accesses guest memory's
// reservation outside guest memory, at `address`, with the export's frames
// still below it: a debugger's breakpoint here stops at the export's real
// fault, while the faults of its first writes to guest memory's pages (which
// velkor-host's guest mode catches by design) pass (.vscode/launch.json).
void on_export_fault(const void* address);

// Calls `function`, the export `name`, with guest memory and `ctx` as the
// host runtime does. An exception that leaves the export is thrown as a
// HostError naming the export and the exception, after the export's frames
// are unwound. An access of the export anywhere in `memory`'s reservation
// outside guest memory (a wild guest pointer) is reported, naming the
// export, the guest address and then `call_site`'s text: on POSIX systems
// it throws ExportFault; on Windows, where the export's frames cannot be
// left that way, it writes the line that end would print ("velkor-host: "
// and the message) to standard error, after flushing standard output, and
// ends the process with status 1. Other faults are left to whoever handled
// them before.
void call_export(const std::string& name, velkor_export_function function, GuestMemory& memory,
                 velkor_context& ctx, const CallSite& call_site = {});

}  // namespace velkor_host
