// What each export is to the guest, derived at compile time from the
// declaration that makes it an export: its name, each parameter's guest type
// and the result's. The build compiles the library's sources once more with
// EXTLIB_DESCRIBE_EXPORTS defined, and each description lands, as JSON text,
// in a section of its own in those objects (never in the library itself);
// tools/describe_exports.py collects them into the export description and
// the guest header. Included by lib_velkor.h; an export includes that
// instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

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

// `text` as a JSON string: quoted, with quotes, backslashes and control
// characters escaped.
constexpr std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr std::string_view hex = "0123456789abcdef";
            quoted += "\\u00";
            quoted += hex[static_cast<unsigned char>(c) >> 4];
            quoted += hex[c & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The JSON members that describe a function's signature: its result's
// type and each of its parameters, in order, as `Describe<P>::result()` and
// `Describe<P>::parameter()` give them. (The generator reads the parameters'
// names from the same compile's debug information, by their position, and
// leaves out those that are not the guest's arguments.)
template <template <typename> class Describe, typename Result, typename... Params>
constexpr std::string signature_members(Result (*)(Params...)) {
    std::string members =
        "\"result\":" + json_string(Describe<Result>::result()) + ",\"parameters\":[";
    bool first = true;
    ((members += first ? "" : ",", members += Describe<Params>::parameter(), first = false), ...);
    return members + "]";
}

// A description as the bytes the section holds: the JSON text and a zero
// byte, which separates it from the next (a compiler may pad between them).
// `build` is a captureless lambda that returns the JSON text.
template <typename Build>
constexpr auto description_bytes(Build) {
    constexpr size_t size = Build{}().size();
    std::array<char, size + 1> bytes{};
    const std::string text = Build{}();
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

}  // namespace extlib::internal

// Where the descriptions go in an object file: a section the linker never
// sees, since only the describing compile emits it.
#if defined(__APPLE__)
#define EXTLIB_INTERNAL_DESCRIPTION_SECTION "__DATA,__extlib_exports"
#else
#define EXTLIB_INTERNAL_DESCRIPTION_SECTION ".extlib_exports"
#endif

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
            extlib::internal::description_bytes([] { return std::string(__VA_ARGS__); })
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
