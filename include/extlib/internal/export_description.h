// What each export is to the guest, derived at compile time from the
// declaration that makes it an export: its name, each parameter's guest type
// and the result's. The build compiles the library's sources once more with
// EXTLIB_DESCRIBE_EXPORTS defined, and each description lands, as JSON text,
// in a section of its own in those objects (never in the library itself);
// tools/describe_exports.py collects them into the export description and
// the guest header. Included by lib_velkor.h; an export includes that
// instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "extlib/internal/compiler.h"

namespace extlib::internal {

// Where a description outgrows json_text: a compile-time error that names
// it.
inline void description_longer_than_json_text_holds() {}

// JSON text built at compile time. (Not std::string: not every supported
// compiler evaluates it in a constant expression, clang 14 with libstdc++
// among them.)
class json_text {
 public:
    constexpr json_text& operator+=(std::string_view text) {
        if (text.size() > sizeof data_ - size_) {
            description_longer_than_json_text_holds();  // not constexpr: stops the compile
        }
        for (const char c : text) {
            data_[size_++] = c;
        }
        return *this;
    }

    constexpr std::string_view view() const { return {data_, size_}; }

 private:
    char data_[4096] = {};
    size_t size_ = 0;
};

// Appends `text` as a JSON string: quoted, with quotes, backslashes and
// control characters escaped.
constexpr void append_json_string(json_text& out, std::string_view text) {
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += "\\";
            out += std::string_view(&c, 1);
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex.substr(byte >> 4, 1);
            out += hex.substr(byte & 0xf, 1);
        } else {
            out += std::string_view(&c, 1);
        }
    }
    out += "\"";
}

// Appends the integer of `magnitude`, negative if so, in decimal.
constexpr void append_integer(json_text& out, std::uintmax_t magnitude, bool negative = false) {
    char digits[24] = {};
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        digits[--at] = '-';
    }
    out += std::string_view(digits + at, sizeof digits - at);
}

// The guest type vocabulary, in one place: what the export description,
// and from it the guest header and velkor-host, say of each type an export
// may take, return or point to.
struct guest_type {
    std::string_view name;            // the description's name: "int16"
    std::string_view c;               // its spelling in guest C: "short"
    std::string_view register_class;  // what carries it: "word", "pair", "float", "double",
                                      // or "none" (void)
    size_t size;                      // its bytes in guest memory
    bool has_range;                   // an integer (bool included): min and max are its range
    std::intmax_t min;
    std::uintmax_t max;
};

template <typename V>
constexpr guest_type guest_type_of() {
    if constexpr (std::is_void_v<V>) {
        return {"void", "void", "none", 0, false, 0, 0};
    } else if constexpr (std::is_same_v<V, bool>) {
        return {"bool", "_Bool", "word", 1, true, 0, 1};
    } else if constexpr (std::is_same_v<V, float>) {
        return {"float", "float", "float", 4, false, 0, 0};
    } else if constexpr (std::is_same_v<V, double>) {
        return {"double", "double", "double", 8, false, 0, 0};
    } else if constexpr (std::is_same_v<V, char>) {
        return {"char", "char", "word", 1, false, 0, 0};  // only ever pointed to: text bytes
    } else {
        static_assert(std::is_integral_v<V> && sizeof(V) <= 8);
        constexpr int width = sizeof(V) == 1 ? 0 : sizeof(V) == 2 ? 1 : sizeof(V) == 4 ? 2 : 3;
        constexpr bool is_signed = std::is_signed_v<V>;
        constexpr std::string_view names[2][4] = {{"uint8", "uint16", "uint32", "uint64"},
                                                  {"int8", "int16", "int32", "int64"}};
        constexpr std::string_view spellings[2][4] = {
            {"unsigned char", "unsigned short", "unsigned int", "unsigned long long"},
            {"signed char", "short", "int", "long long"}};
        return {names[is_signed][width],
                spellings[is_signed][width],
                width == 3 ? "pair" : "word",
                sizeof(V),
                true,
                static_cast<std::intmax_t>(std::numeric_limits<V>::min()),
                static_cast<std::uintmax_t>(std::numeric_limits<V>::max())};
    }
}

// Appends the members that describe `type`: "type", "c", "class", "size",
// and for an integer "min" and "max".
constexpr void append_type_members(json_text& out, const guest_type& type) {
    out += R"("type":)";
    append_json_string(out, type.name);
    out += R"(,"c":)";
    append_json_string(out, type.c);
    out += R"(,"class":)";
    append_json_string(out, type.register_class);
    out += R"(,"size":)";
    append_integer(out, type.size);
    if (type.has_range) {
        out += R"(,"min":)";
        append_integer(out, type.min < 0 ? 0 - static_cast<std::uintmax_t>(type.min) : 0,
                       type.min < 0);
        out += R"(,"max":)";
        append_integer(out, type.max);
    }
}

// `type` as a JSON object of its members.
constexpr void append_type(json_text& out, const guest_type& type) {
    out += "{";
    append_type_members(out, type);
    out += "}";
}

// Appends the JSON members that describe a function's signature: its
// result's type and each of its parameters, in order, as
// `Describe<P>::append_result(out)` and `Describe<P>::append_parameter(out)` give
// them. (The generator reads the parameters' names from the same compile's
// debug information, by their position, and leaves out those that are not
// the guest's arguments.)
template <template <typename> class Describe, typename Result, typename... Params>
constexpr void append_signature(json_text& out, Result (*)(Params...)) {
    out += "\"result\":";
    Describe<Result>::append_result(out);
    out += ",\"parameters\":[";
    bool first = true;
    ((out += first ? "" : ",", Describe<Params>::append_parameter(out), first = false), ...);
    out += "]";
}

// The description of the exported data `name`, of guest type `V`.
template <typename V>
constexpr json_text data_description(std::string_view name) {
    json_text out;
    out += R"({"name":)";
    append_json_string(out, name);
    out += R"(,"kind":"data","type":)";
    append_type(out, guest_type_of<V>());
    out += "}";
    return out;
}

// A description as the bytes the section holds: the JSON text and a zero
// byte, which separates it from the next (a compiler may pad between them).
// `build` is a captureless lambda that returns the json_text.
template <typename Build>
constexpr auto description_bytes(Build) {
    constexpr json_text text = Build{}();
    std::array<char, text.view().size() + 1> bytes{};
    for (size_t i = 0; i < text.view().size(); ++i) {
        bytes[i] = text.view()[i];
    }
    return bytes;
}

}  // namespace extlib::internal

// Emits the description of export `name`, the JSON text that the
// expression after it returns, when the build describes the exports; else
// nothing. Either way it is one declaration, which the caller ends with ';'.
//
// EXTLIB_INTERNAL_SIGNATURE declares `result name parameters` in namespace
// extlib_signature: the guest signature of an export that reads the record
// itself, whose type the description takes. When describing, it is also
// defined, doing nothing, so that the debug information names its
// parameters.
#if defined(EXTLIB_DESCRIBE_EXPORTS)
#define EXTLIB_INTERNAL_DESCRIPTION(name, ...)                                      \
    [[gnu::used, gnu::section(EXTLIB_INTERNAL_DESCRIPTION_SECTION)]] constexpr auto \
        extlib_internal_description_##name =                                        \
            extlib::internal::description_bytes([] { return __VA_ARGS__; })
#define EXTLIB_INTERNAL_SIGNATURE(result, name, parameters)                                   \
    _Pragma("GCC diagnostic push")                                                            \
        _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"") namespace extlib_signature { \
        [[gnu::used]] result name parameters { return result(); }                             \
    }                                                                                         \
    _Pragma("GCC diagnostic pop") static_assert(true)
#else
#define EXTLIB_INTERNAL_DESCRIPTION(name, ...) static_assert(true, #name)
#define EXTLIB_INTERNAL_SIGNATURE(result, name, parameters) \
    namespace extlib_signature {                            \
    result name parameters;                                 \
    }                                                       \
    static_assert(true)
#endif
