/*
 * Turns whole option values into numbers: a value passes only if the conversion consumes its every
 * character, and the error quotes it as given.
 */
#include "command_line.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace velkor_host {

uint64_t parse_number(std::string_view text, std::string_view what) {
    const std::string original(text);
    int base = 10;
    // A bare "0x" is too short for this branch, so it stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw HostError("invalid " + std::string(what) + ": " + original);
    }
    return value;
}

double parse_seconds(std::string_view text, std::string_view what) {
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string terminated(text);
    char* end = nullptr;
    const double seconds = std::strtod(terminated.c_str(), &end);
    // strtod alone would also take leading spaces, signs, "inf" and "nan".
    const bool starts_as_a_number =
        !terminated.empty() &&
        (std::isdigit(static_cast<unsigned char>(terminated[0])) != 0 || terminated[0] == '.');
    // 1e999 becomes infinity and fails the upper bound.
    if (!starts_as_a_number || end != terminated.c_str() + terminated.size() ||
        !(seconds >= 0 && seconds <= 1e9)) {
        throw HostError("invalid " + std::string(what) + ": " + terminated +
                        " (a number of seconds, 0 for none)");
    }
    return seconds;
}

}  // namespace velkor_host
