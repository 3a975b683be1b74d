// The typed binding: an export written as an ordinary C++ function.
//
//   namespace mod {
//   int add_label(std::string name, float scale, int count) { ... }
//   }
//
//   EXTLIB_EXPORT void add_label(uint8_t* rdram, velkor_context* ctx) {
//       _call<mod::add_label>(rdram, ctx);
//   }
//
// `_call` takes each parameter from where the guest's (o32) calling
// convention puts it, calls the function and stores its result with
// `_return`. Included by lib_velkor.h, which is the one header to include.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "extlib/lib_velkor.h"

namespace extlib::internal {

// What a parameter is to the calling convention.
enum class parameter_kind { rdram, word, word_pair, float32, float64 };

// Where one parameter travels: `rdram` (not a guest argument at all), one
// argument word, an aligned pair of words, or a floating-point register.
enum class place { rdram, word, word_pair, f12, f14 };

struct location {
    place where;
    int word;  // the first argument word it takes (for f12/f14 too)
};

template <typename P>
using parameter_value = std::remove_cv_t<std::remove_reference_t<P>>;

template <typename P>
constexpr parameter_kind kind_of() {
    using V = parameter_value<P>;
    static_assert(!std::is_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                  "_call: take each parameter by value or by const reference: the function "
                  "gets copies of the guest's arguments");
    if constexpr (std::is_same_v<V, uint8_t*>) {
        return parameter_kind::rdram;
    } else if constexpr (std::is_same_v<V, std::string> || is_word_integer<V>) {
        return parameter_kind::word;
    } else if constexpr (is_pair_integer<V>) {
        return parameter_kind::word_pair;
    } else if constexpr (std::is_same_v<V, float>) {
        return parameter_kind::float32;
    } else if constexpr (std::is_same_v<V, double>) {
        return parameter_kind::float64;
    } else if constexpr (std::is_pointer_v<V> || std::is_same_v<V, std::string_view>) {
        static_assert(always_false<V>,
                      "_call: a guest pointer is a guest address, not a host pointer: take it as "
                      "int32_t and reach its memory with guest_load, guest_store, "
                      "guest_read_bytes or guest_write_bytes (a uint8_t* parameter receives "
                      "rdram); take a guest text as std::string");
        return parameter_kind::word;
    } else {
        static_assert(always_false<V>,
                      "_call: unsupported parameter type; a parameter is an integer type of up "
                      "to 64 bits, bool, float, double, std::string (a guest text) or uint8_t* "
                      "(receives rdram)");
        return parameter_kind::word;
    }
}

// The o32 placement of a whole parameter list. Words are counted from 0
// across the list; a pair starts at an even word. f12 and f14 take the first
// two arguments while every argument before them is floating point, and
// those still take their words. `rdram` takes no word and is no argument.
template <typename... Params>
constexpr std::array<location, sizeof...(Params)> o32_locations() {
    constexpr std::array<parameter_kind, sizeof...(Params)> kinds = {kind_of<Params>()...};
    std::array<location, sizeof...(Params)> locations{};
    int word = 0;
    int float_registers = 0;
    bool only_floats_so_far = true;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const parameter_kind kind = kinds[i];
        if (kind == parameter_kind::rdram) {
            locations[i] = {place::rdram, 0};
            continue;
        }
        const bool floating = kind == parameter_kind::float32 || kind == parameter_kind::float64;
        const int words = kind == parameter_kind::word || kind == parameter_kind::float32 ? 1 : 2;
        word += words == 2 ? word % 2 : 0;
        if (floating && only_floats_so_far && float_registers < 2) {
            locations[i] = {float_registers == 0 ? place::f12 : place::f14, word};
            ++float_registers;
        } else {
            locations[i] = {words == 1 ? place::word : place::word_pair, word};
        }
        only_floats_so_far = only_floats_so_far && floating;
        word += words;
    }
    return locations;
}

// Reads one parameter of type `P` from its place.
template <typename P, place where, int word>
parameter_value<P> read_parameter(uint8_t* rdram, velkor_context* ctx) {
    using V = parameter_value<P>;
    if constexpr (where == place::rdram) {
        return rdram;
    } else if constexpr (where == place::f12 || where == place::f14) {
        const fpr& reg = where == place::f12 ? ctx->f12 : ctx->f14;
        if constexpr (std::is_same_v<V, float>) {
            return reg.fl;
        } else {
            return reg.d;
        }
    } else if constexpr (std::is_same_v<V, std::string>) {
        return _arg_string<word>(rdram, ctx);
    } else if constexpr (std::is_same_v<V, float>) {
        return std::bit_cast<float>(_arg<word, uint32_t>(rdram, ctx));
    } else if constexpr (std::is_same_v<V, double>) {
        return std::bit_cast<double>(_arg<word, uint64_t>(rdram, ctx));
    } else {
        return _arg<word, V>(rdram, ctx);
    }
}

template <typename Function>
struct binding {
    static_assert(always_false<Function>,
                  "_call: bind a plain function (a captureless lambda works as +[](...) {...})");
};

template <typename Result, typename... Params>
struct binding<Result (*)(Params...)> {
    static constexpr std::array<location, sizeof...(Params)> locations =
        o32_locations<Params...>();

    template <auto function, size_t... i>
    static void call(uint8_t* rdram, velkor_context* ctx, std::index_sequence<i...>) {
        if constexpr (std::is_void_v<Result>) {
            function(read_parameter<Params, locations[i].where, locations[i].word>(rdram, ctx)...);
        } else if constexpr (std::is_floating_point_v<Result> || is_word_integer<Result> ||
                             is_pair_integer<Result>) {
            _return(ctx, function(read_parameter<Params, locations[i].where, locations[i].word>(
                             rdram, ctx)...));
        } else {
            static_assert(always_false<Result>,
                          "_call: the result is void, an integer type of up to 64 bits, bool, "
                          "float or double; to hand a text back, take a guest buffer and fill it "
                          "with guest_write_text");
        }
    }
};

template <typename Result, typename... Params>
struct binding<Result (*)(Params...) noexcept> : binding<Result (*)(Params...)> {};

}  // namespace extlib::internal

// Calls `function` on the guest call's arguments and stores its result for
// the guest, by the guest's (o32) calling convention.
//
// Each parameter is read from the argument word, pair of words or register
// the convention gives it: integers of up to 32 bits and bool as `_arg`
// reads them; 64-bit integers from an aligned pair of words; float and
// double from f12/f14 while every argument before them is floating point,
// otherwise as the bits of their word or pair; `std::string` (by value or
// const reference) from the guest pointer in its word, through
// `ptr_to_string`. A `uint8_t*` parameter receives `rdram` and takes no
// word. Any other parameter type is a compile-time error saying so. An
// integer's size decides its words, so prefer the fixed-width types: `long`
// is 32 bits on Windows and 64 elsewhere.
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
