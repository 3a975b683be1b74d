// A guest call's arguments, placed by the host as guest code places them.
#pragma once

#include <cstdint>
#include <vector>

#include "guest_memory.h"
#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {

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

    // The sp of a call whose stack frame ends at the top of guest memory,
    // 8-aligned. With four words or fewer nothing is written in the frame,
    // which may then be larger than memory: sp is memory's start. Throws
    // HostError when the stack words do not fit in guest memory.
    uint32_t stack_pointer_at_top(const GuestMemory& memory) const;

    // Places the arguments at sp = stack_pointer_at_top(memory), as a call
    // from guest code on a fresh stack has them; returns sp.
    uint32_t place_at_top(velkor_context& ctx, const GuestMemory& memory) const;

 private:
    enum class Kind { kWord, kPair, kFloat, kDouble };
    struct Argument {
        Kind kind;
        uint64_t bits;  // the value's bits: a word in the low half
    };
    std::vector<Argument> arguments_;
};

}  // namespace velkor_host
