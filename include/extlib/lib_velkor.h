// Guest call helpers: the view an exported function has of one guest call.
//
// Every export receives `rdram`, the first byte of guest memory, and `ctx`,
// the guest register record. These helpers read the call's arguments out of
// the record and guest memory and store its result back into the record.
// They are header-only and keep no state, so every export carries its own
// inlined copy and nothing beyond the export itself crosses the library's
// boundary. This is the one header an export includes; what it builds on
// (the calling convention, the guest address formula, the text kernels)
// lies in extlib/internal/.
#pragma once

#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "lib_velkor.h needs C++20: compile with -std=c++20 (CMake: extlib_headers asks for it)"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "extlib/internal/guest_call.h"
#include "extlib/internal/guest_memory.h"
#include "extlib/internal/guest_text.h"
#include "mod_velkor.h"

// Marks a function or variable as one of the library's exports: plain C name,
// default visibility, the platform's standard calling convention.
#if defined(_WIN32)
#define EXTLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define EXTLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Defines the library's `velkor_api_version` export, a plain writable
// `uint32_t` holding velkor_interface_version, which the host reads when it
// loads the library. Write `EXTLIB_EXPORT_API_VERSION;` once, in one source
// file. (Declared, then defined: GCC warns on an initialised `extern "C"`.)
#define EXTLIB_EXPORT_API_VERSION                           \
    EXTLIB_EXPORT uint32_t velkor_api_version;              \
    uint32_t velkor_api_version = velkor_interface_version; \
    EXTLIB_INTERNAL_DESCRIPTION(                            \
        velkor_api_version,                                 \
        extlib::internal::data_description<decltype(velkor_api_version)>("velkor_api_version"))

// Returns the host address of byte `k` of the guest object at guest pointer
// `str`: host offset (A - velkor_guest_memory_base) XOR 3 from `rdram` for
// its guest address A. No range is checked.
inline uint8_t* guest_byte(uint8_t* rdram, int32_t str, uint64_t k) {
    return extlib::internal::host_byte(rdram, str, k);
}

// Guest memory by guest address. `address` is a guest pointer; nothing is
// checked, neither range nor alignment. Values are aligned as the guest's
// own loads and stores require: the address is a multiple of the value's
// size (1, 2, 4 or 8 bytes). Byte copies and texts may start anywhere.

// Returns the guest value of type `T` at `address`: an integer type of 8 to
// 64 bits (not bool), float or double, read as the big-endian guest holds it.
template <typename T>
T guest_load(uint8_t* rdram, int32_t address) {
    return extlib::internal::load<T>(rdram, address, 0);
}

// Stores `value` as the guest value of type `T` at `address`. `T` is always
// named at the call (`guest_store<uint16_t>(...)`), so the width written
// is visible there (std::type_identity_t keeps it from being deduced); it is
// one of guest_load's types.
template <typename T>
void guest_store(uint8_t* rdram, int32_t address, std::type_identity_t<T> value) {
    extlib::internal::store<T>(rdram, address, 0, value);
}

// Copies the `length` guest bytes from `address` on into `destination`, in
// guest order.
inline void guest_read_bytes(uint8_t* rdram, int32_t address, void* destination, size_t length) {
    auto* out = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i) {
        out[i] = *guest_byte(rdram, address, i);
    }
}

// Copies `length` bytes from `source` into guest memory from `address` on,
// in guest order.
inline void guest_write_bytes(uint8_t* rdram, int32_t address, const void* source, size_t length) {
    const auto* in = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < length; ++i) {
        *guest_byte(rdram, address, i) = in[i];
    }
}

// Writes `text` and a zero byte into the guest buffer of `capacity` bytes at
// `address`, cutting the text to `capacity - 1` bytes when it is longer (a
// cut may split a multi-byte character). Returns how many bytes of `text`
// were written, the zero byte not counted: less than `text.size()` when it
// was cut. Writes nothing
// beyond the text's zero byte, and nothing at all when `capacity` is 0.
inline size_t guest_write_text(uint8_t* rdram, int32_t address, size_t capacity,
                               std::string_view text) {
    if (capacity == 0) {
        return 0;
    }
    const size_t written = text.size() < capacity ? text.size() : capacity - 1;
    guest_write_bytes(rdram, address, text.data(), written);
    *guest_byte(rdram, address, written) = 0;
    return written;
}

// A guest pointer to a `T`, as a parameter of an export bound with `_call`:
// the guest passes the address in the parameter's argument word, and the
// generated guest header declares the parameter as `T*`. `T` is char, an
// integer type of 8 to 64 bits (not bool), float or double, any of them
// const, or void. Reach what it points to with guest_load, guest_store and
// guest_write_text; `pointer + n` is the address of the element n further
// on, as in C.
template <typename T>
struct guest_ptr {
    using element_type = T;

    int32_t address;  // the guest address, as the guest passed it

    template <typename U = T>
    requires(!std::is_void_v<U>) guest_ptr operator+(uint32_t count) const {
        return {static_cast<int32_t>(static_cast<uint32_t>(address) +
                                     count * static_cast<uint32_t>(sizeof(T)))};
    }
};

// Returns the guest value that `pointer` points to (see guest_load above).
template <typename T>
std::remove_const_t<T> guest_load(uint8_t* rdram, guest_ptr<T> pointer) {
    return guest_load<std::remove_const_t<T>>(rdram, pointer.address);
}

// Stores `value` where `pointer` points (see guest_store above).
template <typename T>
void guest_store(uint8_t* rdram, guest_ptr<T> pointer, std::type_identity_t<T> value) {
    static_assert(!std::is_const_v<T>, "guest_store: the guest_ptr points to const");
    guest_store<T>(rdram, pointer.address, value);
}

// guest_write_text into the guest buffer that `buffer` points to.
inline size_t guest_write_text(uint8_t* rdram, guest_ptr<char> buffer, size_t capacity,
                               std::string_view text) {
    return guest_write_text(rdram, buffer.address, capacity, text);
}

// Returns the guest argument in argument word `index` as a `T`, by the
// guest's (o32) calling convention. Words 0-3 are the low-order 32 bits of
// r4-r7, the high-order half playing no part (`rdram` is not used); word
// k >= 4 is the 32-bit guest word at sp + 4k, sp being the guest pointer in
// r29 (the caller reserves the 16 bytes below word 4 for words 0-3).
//
// `T` is `int` or another integer type of up to 32 bits (the word's low-order
// bits), bool (false only for a zero word) or a 64-bit integer, which takes
// the aligned pair of words `index` (high word) and `index + 1` (low word). A
// guest pointer is an `int32_t` (or `uint32_t`): it stays a guest address.
// Floating-point arguments are not read here: whether one travels in f12/f14
// or in words depends on the whole signature, which `_call` knows.
template <int index, typename T>
T _arg(uint8_t* rdram, velkor_context* ctx) {
    return extlib::internal::argument_word<index, T>(rdram, ctx);
}

// Returns a copy of the NUL-terminated guest text at guest pointer `str`,
// without its terminating zero byte. Bytes are copied unchanged. Makes at
// most one allocation, sized before the copy, and none for a text shorter
// than the string's own buffer holds; the string keeps room for one more
// character, so appending one (a line feed) allocates nothing. Throws
// std::length_error or std::bad_alloc when the text cannot be held. Guest
// memory is read in whole aligned words and blocks and through strlen (see
// internal/guest_text.h), so no read can fault where a byte-by-byte read up
// to the zero byte would not.
EXTLIB_INTERNAL_INLINE std::string ptr_to_string(uint8_t* rdram, int32_t str) {
    return extlib::internal::read_guest_text(rdram, str, SIZE_MAX);
}

// Why ptr_to_string_bounded stopped reading.
enum class text_end {
    zero_byte,   // at the text's zero byte: the text is whole
    max_length,  // after the maximum length, with more of the text after it
    memory_end,  // at the end of guest memory, before any zero byte (also for
                 // a text that starts outside guest memory)
};

// A text read by ptr_to_string_bounded, and why the read stopped.
struct bounded_text {
    std::string text;
    text_end end;
};

// Returns a copy of the guest text at guest pointer `str`, as ptr_to_string
// does, for a text that may be unterminated or a pointer that may be wild:
// reads at most `max_length` bytes of the text, and uses no byte past the
// end of guest memory, which holds `memory_size` bytes (a multiple of 4)
// from guest address 0x80000000. (Up to five aligned 16-byte blocks where a
// text starts are read whole; they reach past the end only when the host's
// buffer does not end at a multiple of 16, never across a page, and those
// bytes go unused.)
// A text of exactly `max_length` bytes whose zero byte follows is whole.
inline bounded_text ptr_to_string_bounded(uint8_t* rdram, int32_t str, size_t max_length,
                                          size_t memory_size) {
    // Guest bytes from the text's first to the end of guest memory.
    const uint64_t offset = extlib::internal::unswapped_offset(str, 0);
    const size_t in_memory = offset < memory_size ? memory_size - offset : 0;
    const size_t limit = max_length < in_memory ? max_length : in_memory;
    bounded_text result{extlib::internal::read_guest_text(rdram, str, limit), text_end::zero_byte};
    if (result.text.size() == limit) {
        if (limit == in_memory) {
            result.end = text_end::memory_end;
        } else if (*guest_byte(rdram, str, limit) != 0) {
            result.end = text_end::max_length;
        }
    }
    return result;
}

// Returns a copy of the guest text whose guest pointer is argument
// `arg_index`.
template <int arg_index>
std::string _arg_string(uint8_t* rdram, velkor_context* ctx) {
    const int32_t str = _arg<arg_index, int>(rdram, ctx);
    return ptr_to_string(rdram, str);
}

// Stores `val` as the guest call's result, as the guest's (o32) calling
// convention returns it. An integer of up to 32 bits, signed or unsigned, or
// a bool goes into all 64 bits of r2, its 32-bit value sign-extended as the
// guest holds 32-bit values (0 leaves r2 zero, -1 sets every bit). A 64-bit
// integer goes into r2 (high word) and r3 (low word), each sign-extended. A
// float goes into f0.fl (f0.fh is left as it is), a double into f0.d.
template <typename T>
void _return(velkor_context* ctx, T val) {
    extlib::internal::store_result(ctx, val);
}

// Calls `function` on the guest call's arguments and stores its result for
// the guest, by the guest's (o32) calling convention.
//
// Each parameter is read from the argument word, pair of words or register
// the convention gives it: integers of up to 32 bits and bool as `_arg`
// reads them; 64-bit integers from an aligned pair of words; float and
// double from f12/f14 while every argument before them is floating point,
// otherwise as the bits of their word or pair; `std::string` (by value or
// const reference) from the guest pointer in its word, through
// `ptr_to_string`; `guest_ptr<T>` as the guest pointer in its word. A
// `uint8_t*` parameter receives `rdram` and takes no word. Any other
// parameter type is a compile-time error saying so, as are the types whose
// width or signedness differs between platforms (`long`, `unsigned long`,
// `long double`, plain `char`): one source would give the guest one layout on
// one platform and another on the next.
//
// A void function leaves the record as it is; any other result is stored by
// `_return`. An exception from the function or from copying a text leaves
// `_call` with the result not stored.
template <auto function>
void _call(uint8_t* rdram, velkor_context* ctx) {
    using binding = extlib::internal::binding<decltype(function)>;
    binding::template call<function>(rdram, ctx,
                                     std::make_index_sequence<binding::locations.size()>());
}

// Makes the plain C++ function `function` the library's export `name`:
//
//   namespace mod {
//   int label_width(std::string label, float scale, int count) { ... }
//   }
//   EXTLIB_TYPED_EXPORT(label_width, mod::label_width);
//
// defines `label_width(uint8_t* rdram, velkor_context* ctx)`, exported as
// EXTLIB_EXPORT marks it, which `_call`s `function`. The build derives from
// this line the export's description: the guest header's prototype of the
// import, velkor-host's reading of its arguments and the verifier's list of
// exports. Write it once per export, at namespace scope; `function` lives in
// a namespace of its own, since the export takes the plain name.
#define EXTLIB_TYPED_EXPORT(name, ...)                             \
    EXTLIB_EXPORT void name(uint8_t* rdram, velkor_context* ctx) { \
        _call<__VA_ARGS__>(rdram, ctx);                            \
    }                                                              \
    EXTLIB_INTERNAL_DESCRIPTION(                                   \
        name, extlib::internal::function_description(#name, "typed", #__VA_ARGS__, __VA_ARGS__))

// Describes the export `name`, written by hand to read the record itself,
// by the guest signature it reads, in `_call`'s types:
//
//   EXTLIB_DESCRIBE_EXPORT(int, native_lib_test, (std::string text));
//
// for an export that takes a text and returns an int. That gives it a
// prototype in the guest header and typed arguments in velkor-host, as
// EXTLIB_TYPED_EXPORT does; the verifier expects every export to be described
// one way or the other. Write it after the export, at global scope.
#define EXTLIB_DESCRIBE_EXPORT(result, name, parameters)                                          \
    static_assert(std::is_same_v<decltype(&name), velkor_export_function>,                        \
                  "EXTLIB_DESCRIBE_EXPORT: " #name                                                \
                  " is not an export taking (uint8_t* rdram, velkor_context* ctx)");              \
    EXTLIB_INTERNAL_SIGNATURE(result, name, parameters);                                          \
    EXTLIB_INTERNAL_DESCRIPTION(                                                                  \
        name, extlib::internal::function_description(#name, "record", "extlib_signature::" #name, \
                                                     &extlib_signature::name))
