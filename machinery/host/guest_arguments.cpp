/*
 * Collects a call's arguments as kinds and raw bits, then lays them out in registers and stack
 * words. The add methods only append; word_count(), frame_size() and place() each work the layout
 * out from the list. place() pads pairs by the same rule as word_count(), and the two must stay in
 * step, or the frame would not match the words written.
 */
#include "guest_arguments.h"

#include <bit>
#include <string>

namespace velkor_host {

GuestArguments& GuestArguments::add_word(uint32_t value) {
    arguments_.push_back({Kind::kWord, value});
    return *this;
}

GuestArguments& GuestArguments::add_int64(uint64_t value) {
    arguments_.push_back({Kind::kPair, value});
    return *this;
}

GuestArguments& GuestArguments::add_float(float value) {
    arguments_.push_back({Kind::kFloat, std::bit_cast<uint32_t>(value)});
    return *this;
}

GuestArguments& GuestArguments::add_double(double value) {
    arguments_.push_back({Kind::kDouble, std::bit_cast<uint64_t>(value)});
    return *this;
}

int GuestArguments::word_count() const {
    int words = 0;
    for (const Argument& argument : arguments_) {
        const bool pair = argument.kind == Kind::kPair || argument.kind == Kind::kDouble;
        // A pair starts at an even word, so an odd count gains one word of padding: a word and
        // then a double give 1 + (1 + 2) = 4.
        words += pair ? words % 2 + 2 : 1;
    }
    return words;
}

uint32_t GuestArguments::frame_size() const {
    const int words = word_count() > 4 ? word_count() : 4;
    // Five words take 20 bytes and round up to 24; one word still gets the 16-byte minimum.
    return static_cast<uint32_t>((4 * words + 7) / 8 * 8);
}

void GuestArguments::place(velkor_context& ctx, const GuestMemory& memory, uint32_t sp) const {
    if (sp % 8 != 0) {
        throw HostError("the stack pointer " + hex(sp) + " is not a multiple of 8");
    }
    const auto put_word = [&](int k, uint32_t word) {
        gpr* const registers[] = {&ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7};
        if (k < 4) {
            *registers[k] = sign_extended(word);
            return;
        }
        // Offsets count from word 0, whose home is at sp itself, so word 5 goes to sp + 20.
        memory.write_word(sp + 4u * static_cast<uint32_t>(k), word);
    };
    ctx.r29 = sign_extended(sp);
    int word = 0;
    int float_registers = 0;
    bool only_floats_so_far = true;
    for (const Argument& argument : arguments_) {
        const bool pair = argument.kind == Kind::kPair || argument.kind == Kind::kDouble;
        const bool floating = argument.kind == Kind::kFloat || argument.kind == Kind::kDouble;
        if (pair) {
            word += word % 2;
        }
        // An argument placed in f12 or f14 still advances `word` below, so in (float, int32) the
        // integer goes to r5. In (int32, float) the float itself goes to r5, since an integer came
        // first.
        if (floating && only_floats_so_far && float_registers < 2) {
            fpr& reg = float_registers++ == 0 ? ctx.f12 : ctx.f14;
            if (argument.kind == Kind::kFloat) {
                reg.u32l = static_cast<uint32_t>(argument.bits);
            } else {
                reg.u64 = argument.bits;
            }
        } else if (pair) {
            put_word(word, static_cast<uint32_t>(argument.bits >> 32));
            put_word(word + 1, static_cast<uint32_t>(argument.bits));
        } else {
            put_word(word, static_cast<uint32_t>(argument.bits));
        }
        only_floats_so_far = only_floats_so_far && floating;
        word += pair ? 2 : 1;
    }
}

uint32_t GuestArguments::stack_pointer_at_top(const GuestMemory& memory) const {
    const uint32_t frame = frame_size();
    if (frame > memory.size()) {
        // Only words beyond the fourth are really written, so a frame that is too large matters
        // just for them.
        if (word_count() > 4) {
            throw HostError("the call's " + std::to_string(frame) +
                            "-byte stack frame does not fit in " + std::to_string(memory.size()) +
                            " bytes of guest memory");
        }
        return velkor_guest_memory_base;
    }
    const uint64_t top = velkor_guest_memory_base + memory.size();
    // Rounding down keeps sp a multiple of 8, which place() insists on, even when memory's size is
    // not. The frame may then end up to 7 bytes below the top.
    return static_cast<uint32_t>((top - frame) / 8 * 8);
}

uint32_t GuestArguments::place_at_top(velkor_context& ctx, const GuestMemory& memory) const {
    const uint32_t sp = stack_pointer_at_top(memory);
    place(ctx, memory, sp);
    return sp;
}

}  // namespace velkor_host
