// The guest's (o32) calling convention: where each argument of a call
// travels, and where its result goes. The mechanism behind _arg, _return and
// _call; included by lib_velkor.h, which an export includes instead.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "extlib/internal/export_description.h"
#include "extlib/internal/guest_memory.h"
#include "extlib/internal/guest_text.h"

// A guest pointer as a typed export's parameter (lib_velkor.h).
template <typename T>
struct guest_ptr;

namespace extlib::internal {

template <typename T>
inline constexpr bool is_guest_ptr = false;
template <typename T>
inline constexpr bool is_guest_ptr<guest_ptr<T>> = true;

// Refuses the types whose width differs between the library's platforms:
// one source would lay a value out one way for one deliverable and another
// way for the next.
template <typename V>
constexpr void require_fixed_width() {
    static_assert(!std::is_same_v<V, long> || std::is_same_v<long, int64_t>,
                  "long is 32 bits on Windows and 64 bits elsewhere: use int32_t or int64_t");
    static_assert(!std::is_same_v<V, unsigned long> || std::is_same_v<unsigned long, uint64_t>,
                  "unsigned long is 32 bits on Windows and 64 bits elsewhere: use uint32_t or "
                  "uint64_t");
    static_assert(!std::is_same_v<V, long double>,
                  "long double is 64, 80 or 128 bits, by platform: use double");
}

// Refuses plain char as a value: it is signed on some of the library's
// platforms and unsigned on others.
template <typename V>
constexpr void require_signedness() {
    static_assert(!std::is_same_v<V, char>,
                  "char is signed on some platforms and unsigned on others: use int8_t or "
                  "uint8_t (and std::string for a guest text)");
}

// Argument word `index` as a `T` (see _arg): words 0-3 from r4-r7, word
// k >= 4 from the guest stack at sp + 4k, a 64-bit `T` from an aligned pair.
template <int index, typename T>
T argument_word(uint8_t* rdram, velkor_context* ctx) {
    static_assert(index >= 0, "_arg: argument words are numbered from 0");
    require_fixed_width<T>();
    require_signedness<T>();
    static_assert(!std::is_floating_point_v<T>,
                  "_arg: a float or double argument travels in f12/f14 or in argument words "
                  "depending on the whole signature: bind the export with _call");
    static_assert(is_word_integer<T> || is_pair_integer<T>,
                  "_arg: T is an integer type of up to 64 bits or bool (a guest pointer is an "
                  "int32_t)");
    if constexpr (is_pair_integer<T>) {
        static_assert(index % 2 == 0,
                      "_arg: a 64-bit argument takes an aligned pair of words: its index is even");
        const uint64_t high = argument_word<index, uint32_t>(rdram, ctx);
        const uint64_t low = argument_word<index + 1, uint32_t>(rdram, ctx);
        return static_cast<T>(high << 32 | low);
    } else {
        gpr raw_arg;
        if constexpr (index < 4) {
            (void)rdram;
            constexpr gpr velkor_context::*registers[] = {&velkor_context::r4, &velkor_context::r5,
                                                          &velkor_context::r6, &velkor_context::r7};
            raw_arg = ctx->*registers[index];
        } else {
            const auto sp = static_cast<int32_t>(static_cast<uint32_t>(ctx->r29));
            raw_arg = load<uint32_t>(rdram, sp, uint64_t{4} * index);
        }
        return static_cast<T>(static_cast<uint32_t>(raw_arg));
    }
}

// Stores `val` where the o32 convention returns it (see _return).
template <typename T>
void store_result(velkor_context* ctx, T val) {
    require_fixed_width<T>();
    require_signedness<T>();
    if constexpr (std::is_same_v<T, float>) {
        ctx->f0.fl = val;
    } else if constexpr (std::is_same_v<T, double>) {
        ctx->f0.d = val;
    } else if constexpr (is_word_integer<T>) {
        ctx->r2 = sign_extend(static_cast<uint32_t>(val));
    } else if constexpr (is_pair_integer<T>) {
        const auto bits = static_cast<uint64_t>(val);
        ctx->r2 = sign_extend(static_cast<uint32_t>(bits >> 32));
        ctx->r3 = sign_extend(static_cast<uint32_t>(bits));
    } else {
        static_assert(always_false<T>,
                      "_return: a result is an integer type of up to 64 bits, bool, float or "
                      "double");
    }
}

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
    require_fixed_width<V>();
    require_signedness<V>();
    if constexpr (std::is_same_v<V, uint8_t*>) {
        return parameter_kind::rdram;
    } else if constexpr (std::is_same_v<V, std::string> || is_guest_ptr<V> || is_word_integer<V>) {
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
                      "guest_ptr<T> and reach its memory with guest_load and guest_store (a "
                      "uint8_t* parameter receives rdram); take a guest text as std::string");
        return parameter_kind::word;
    } else {
        static_assert(always_false<V>,
                      "_call: unsupported parameter type; a parameter is an integer type of up "
                      "to 64 bits, bool, float, double, std::string (a guest text), guest_ptr<T> "
                      "(a guest address) or uint8_t* (receives rdram)");
        return parameter_kind::word;
    }
}

// What _call makes of a result type: void, or what _return stores.
template <typename R>
constexpr bool is_result_type() {
    if constexpr (std::is_void_v<R>) {
        return true;
    } else {
        return std::is_same_v<R, float> || std::is_same_v<R, double> || is_word_integer<R> ||
               is_pair_integer<R>;
    }
}

template <typename R>
constexpr void require_result() {
    static_assert(is_result_type<R>(),
                  "_call: the result is void, an integer type of up to 64 bits, bool, float or "
                  "double; to hand a text back, take a guest buffer and fill it with "
                  "guest_write_text");
}

// A parameter or result of a _call-bound function as the export
// description has it (export_description.h).
template <typename P>
struct described {
    using V = parameter_value<P>;

    static constexpr void append_parameter(json_text& out) {
        (void)kind_of<P>();  // its refusals first
        if constexpr (std::is_same_v<V, uint8_t*>) {
            out += R"({"type":"rdram","class":"none"})";
        } else if constexpr (std::is_same_v<V, std::string>) {
            out += R"({"type":"text","c":"const char*","class":"word"})";
        } else if constexpr (is_guest_ptr<V>) {
            // A guest address, carried in a word, of elements of the
            // pointee's type.
            using T = typename V::element_type;
            constexpr guest_type element = guest_type_of<std::remove_cv_t<T>>();
            out += R"({"type":"pointer","c":)";
            json_text spelling;
            spelling += std::is_const_v<T> ? "const " : "";
            spelling += element.c;
            spelling += "*";
            append_json_string(out, spelling.view());
            out += R"(,"class":"word","min":0,"max":4294967295,"to":{"const":)";
            out += std::is_const_v<T> ? "true," : "false,";
            append_type_members(out, element);
            out += "}}";
        } else {
            append_type(out, guest_type_of<V>());
        }
    }

    static constexpr void append_result(json_text& out) {
        require_result<P>();
        if constexpr (!std::is_void_v<P>) {
            require_fixed_width<P>();
            require_signedness<P>();
        }
        append_type(out, guest_type_of<P>());
    }
};

// The description of the exported function `name`, of the form "typed"
// (bound by _call to `function`) or "record" (reading the record itself,
// `function` being its guest signature's declaration): `function`'s source
// text, which names its parameters in the debug information, and the guest
// signature it has in _call's types.
template <typename Result, typename... Params>
constexpr json_text function_description(std::string_view name, std::string_view form,
                                         std::string_view source, Result (*function)(Params...)) {
    json_text out;
    out += R"({"name":)";
    append_json_string(out, name);
    out += R"(,"kind":"function","form":)";
    append_json_string(out, form);
    out += R"(,"function":)";
    append_json_string(out, source);
    out += ",";
    append_signature<described>(out, function);
    out += "}";
    return out;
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

// Reads one parameter of type `P` from its place. Forced inline, as the
// text path is: clang otherwise calls it for a text, and returns the string
// through memory.
template <typename P, place where, int word>
EXTLIB_INTERNAL_INLINE parameter_value<P> read_parameter(uint8_t* rdram, velkor_context* ctx) {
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
        return read_guest_text(rdram, argument_word<word, int32_t>(rdram, ctx), SIZE_MAX);
    } else if constexpr (is_guest_ptr<V>) {
        return V{argument_word<word, int32_t>(rdram, ctx)};
    } else if constexpr (std::is_same_v<V, float>) {
        return std::bit_cast<float>(argument_word<word, uint32_t>(rdram, ctx));
    } else if constexpr (std::is_same_v<V, double>) {
        return std::bit_cast<double>(argument_word<word, uint64_t>(rdram, ctx));
    } else {
        return argument_word<word, V>(rdram, ctx);
    }
}

template <typename Function>
struct binding {
    static_assert(always_false<Function>,
                  "_call: bind a plain function (a captureless lambda works as +[](...) {...})");
};

template <typename Result, typename... Params>
struct binding<Result (*)(Params...)> {
    static constexpr std::array<location, sizeof...(Params)> locations = o32_locations<Params...>();

    template <auto function, size_t... i>
    static void call(uint8_t* rdram, velkor_context* ctx, std::index_sequence<i...>) {
        if constexpr (std::is_void_v<Result>) {
            function(read_parameter<Params, locations[i].where, locations[i].word>(rdram, ctx)...);
        } else if constexpr (is_result_type<Result>()) {
            store_result(ctx,
                         function(read_parameter<Params, locations[i].where, locations[i].word>(
                             rdram, ctx)...));
        } else {
            require_result<Result>();
        }
    }
};

template <typename Result, typename... Params>
struct binding<Result (*)(Params...) noexcept> : binding<Result (*)(Params...)> {};

}  // namespace extlib::internal
