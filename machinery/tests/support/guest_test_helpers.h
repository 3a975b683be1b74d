// What the tests share to set up a guest call and to see what it changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mod_velkor.h"

// The guest pointer to guest address `address`. Stored in a register, it is
// sign-extended, as the guest holds it.
inline int32_t guest_pointer(uint32_t address) { return static_cast<int32_t>(address); }

// A record whose every byte is set, so that any stray write shows.
inline velkor_context filled_record() {
    velkor_context ctx;
    std::memset(&ctx, 0xA5, sizeof ctx);
    return ctx;
}

// Every byte of the record, padding included.
inline std::string record_bytes(const velkor_context& ctx) {
    return std::string(reinterpret_cast<const char*>(&ctx), sizeof ctx);
}

// Every byte of the record but r2, where a call leaves its result.
inline std::string record_bytes_but_r2(const velkor_context& ctx) {
    std::string bytes = record_bytes(ctx);
    bytes.replace(offsetof(velkor_context, r2), sizeof ctx.r2, sizeof ctx.r2, '\0');
    return bytes;
}
