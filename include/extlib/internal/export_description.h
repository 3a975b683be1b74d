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
#include <string_view>
#include <type_traits>

#include "extlib/internal/compiler.h"

namespace extlib::internal {

// The guest's name of a value that fits a register: what the description,
// and from it the guest header and velkor-host, call each type.
template <typename V>
constexpr std::string_view value_type_name() {
    if constexpr (std::is_void_v<V>) {
        return "void";
    } else if constexpr (std::is_same_v<V, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<V, float>) {
        return "float";
    } else if constexpr (std::is_same_v<V, double>) {
        return "double";
    } else if constexpr (std::is_same_v<V, char>) {
        return "char";  // only ever pointed to: guest text bytes
    } else {
        static_assert(std::is_integral_v<V>);
        constexpr std::string_view names[2][4] = {{"uint8", "uint16", "uint32", "uint64"},
                                                   {"int8", "int16", "int32", "int64"}};
        constexpr int width = sizeof(V) == 1 ? 0 : sizeof(V) == 2 ? 1 : sizeof(V) == 4 ? 2 : 3;
        return names[std::is_signed_v<V> ? 1 : 0][width];
    }
}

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

// Appends the JSON members that describe a function's signature: its
// result's type and each of its parameters, in order, as
// `Describe<P>::result()` and `Describe<P>::append_parameter(out)` give
// them. (The generator reads the parameters' names from the same compile's
// debug information, by their position, and leaves out those that are not
// the guest's arguments.)
template <template <typename> class Describe, typename Result, typename... Params>
constexpr void append_signature(json_text& out, Result (*)(Params...)) {
    out += "\"result\":";
    append_json_string(out, Describe<Result>::result());
    out += ",\"parameters\":[";
    bool first = true;
    ((out += first ? "" : ",", Describe<Params>::append_parameter(out), first = false), ...);
    out += "]";
}

// The description of the exported data `name`, of guest type `type`.
constexpr json_text data_description(std::string_view name, std::string_view type) {
    json_text out;
    out += R"({"name":)";
    append_json_string(out, name);
    out += R"(,"kind":"data","type":)";
    append_json_string(out, type);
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
#define EXTLIB_INTERNAL_DESCRIPTION(name, ...)                                            \
    [[gnu::used, gnu::section(EXTLIB_INTERNAL_DESCRIPTION_SECTION)]] constexpr auto        \
        extlib_internal_description_##name =                                              \
            extlib::internal::description_bytes([] { return __VA_ARGS__; })
#define EXTLIB_INTERNAL_SIGNATURE(result, name, parameters)           \
    _Pragma("GCC diagnostic push")                                    \
    _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")          \
    namespace extlib_signature {                                      \
    [[gnu::used]] result name parameters { return result(); }         \
    }                                                                 \
    _Pragma("GCC diagnostic pop") static_assert(true)
#else
#define EXTLIB_INTERNAL_DESCRIPTION(name, ...) static_assert(true, #name)
#define EXTLIB_INTERNAL_SIGNATURE(result, name, parameters) \
    namespace extlib_signature {                            \
    result name parameters;                                 \
    }                                                       \
    static_assert(true)
#endif
