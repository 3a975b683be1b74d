/*
 * Turns the argument texts of a command line into the words, floats and doubles of one guest call,
 * and writes the texts and arrays they point to into guest memory. described_arguments reads them
 * by an export's description, prefixed_arguments by the type prefix on each one; both go through
 * the arguments in order with one Placer and record the range it used. That memory is written
 * while parsing, but registers and stack words only when CallArguments::place runs, which first
 * checks them against the recorded range. shown_arrays then reads the arrays back from guest
 * memory as they are at that moment.
 */
#include "call_arguments.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <optional>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "command_line.h"

namespace velkor_host {
namespace {

// Places the call's texts and arrays in guest memory one after another.
class Placer {
 public:
    Placer(uint32_t address, const GuestMemory& memory) : next_(address), memory_(memory) {}

    // Writes `text` and its zero byte; returns its guest address.
    uint32_t place_text(const std::string& text) { return place(text + '\0', 1); }

    // Writes `bytes` (in guest order) from the next multiple of
    // `alignment` on; returns their guest address.
    uint32_t place(const std::string& bytes, uint32_t alignment) {
        // Rounds up to the alignment; the outer remainder keeps an aligned address where it is.
        // With alignment 4, an address ending in 1 moves on by (4 - 1) % 4 = 3, and one ending in
        // 4 by (4 - 0) % 4 = 0.
        next_ += (alignment - next_ % alignment) % alignment;
        // Must come before the cast below, which would wrap an address past 4 GiB round to a low
        // one.
        if (next_ > UINT32_MAX) {
            throw HostError("the texts and arrays do not fit in guest memory");
        }
        const auto at = static_cast<uint32_t>(next_);
        memory_.write(at, bytes);
        next_ += bytes.size();
        return at;
    }

    // One past the last byte placed, or the starting address when nothing was.
    uint64_t end() const { return next_; }

 private:
    // The next free guest address, in 64 bits so that running past the 32-bit address space can be
    // seen.
    uint64_t next_;
    const GuestMemory& memory_;
};

// Parses an integer in [minimum, maximum], decimal or 0x-hex with an
// optional '-'; returns its two's complement bits. `what` names the value
// in the messages.
uint64_t parse_integer(const std::string& text, const std::string& what, int64_t minimum,
                       uint64_t maximum) {
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    try {
        magnitude = parse_number(std::string_view(text).substr(negative ? 1 : 0), what);
    } catch (const UsageError&) {
        throw UsageError(what + ": " + text + " is not an integer (decimal, or hex after 0x)");
    }
    // How far the value may lie from zero on its side. For a minimum of -128 this is 128, so -128
    // passes and -129 does not. Negating as unsigned also works for INT64_MIN, whose signed
    // negation would overflow.
    const uint64_t limit = negative ? 0 - static_cast<uint64_t>(minimum) : maximum;
    if (magnitude > limit || (negative && minimum == 0 && magnitude != 0)) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(minimum) +
                         " to " + std::to_string(maximum) + ")");
    }
    // A negative value has its high bits set all the way up: -1 is 64 one bits. Callers cut it to
    // the width they need.
    return negative ? 0 - magnitude : magnitude;
}

// Parses a float or double; the whole text must be a finite number that
// the type holds (one too small for it is its nearest value, maybe 0).
template <typename T>
T parse_floating(const std::string& text, const std::string& what) {
    char* end = nullptr;
    // strtof and strtod set errno on a range error but do not clear it, so an old ERANGE would
    // give "inf" the wrong message below.
    errno = 0;
    T value;
    // A float is parsed directly, since going through double could round twice.
    if constexpr (std::is_same_v<T, float>) {
        value = std::strtof(text.c_str(), &end);
    } else {
        value = std::strtod(text.c_str(), &end);
    }
    // The conversion skips leading white space by itself, so that is refused here; the end pointer
    // catches trailing characters such as the x in 1.5x.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
        end != text.c_str() + text.size()) {
        throw UsageError(what + ": " + text + " is not a number");
    }
    // Tests the value and not errno, because a number too small for the type may also set ERANGE
    // and is accepted. 1e39 as a float becomes infinity with ERANGE; "inf" and "nan" arrive here
    // without it.
    if (!std::isfinite(value)) {
        throw UsageError(what + ": " + text +
                         (errno == ERANGE ? " is too large for its type" : " is not finite"));
    }
    return value;
}

// The prefix an argument of `parameter`'s class may carry on the command
// line, as an undescribed call spells it.
std::string prefix_of(const DescribedParameter& parameter) {
    if (parameter.is_text()) {
        return "text:";
    }
    switch (parameter.register_class) {
        case RegisterClass::kFloat:
            return "float:";
        case RegisterClass::kDouble:
            return "double:";
        case RegisterClass::kPair:
            return "int64:";
        default:
            return "int:";
    }
}

// `bits`, the low `size` bytes of a value, as the big-endian guest holds them.
std::string guest_bytes(uint64_t bits, uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        // Fills from the back, lowest byte last: 0x01020304 with size 4 gives 01 02 03 04. Bits
        // above `size` bytes are dropped, which is how -2 in two bytes becomes ff fe. The size
        // must not exceed 8, or the shift would reach the width of `bits`.
        bytes[size - 1 - i] = static_cast<char>(bits >> (8 * i));
    }
    return bytes;
}

// One element's value of `element`'s type, as its bits.
uint64_t element_bits(const DescribedValue& element, const std::string& text,
                      const std::string& what) {
    switch (element.register_class) {
        case RegisterClass::kFloat:
            return std::bit_cast<uint32_t>(parse_floating<float>(text, what));
        case RegisterClass::kDouble:
            return std::bit_cast<uint64_t>(parse_floating<double>(text, what));
        default:
            if (!element.has_range) {
                throw UsageError(what + ": an array of " + element.c +
                                 " is a text (text:T) or a buffer (buffer:N)");
            }
            return parse_integer(text, what, element.min, element.max);
    }
}

// A guest pointer parameter's array:V,V,... or buffer:N, placed; or nothing
// when `value` is neither (a guest address, then).
std::optional<PlacedArray> place_array(const DescribedParameter& parameter, size_t position,
                                       const std::string& value, const std::string& what,
                                       Placer& placer) {
    // The caller must have checked that the parameter has a pointee.
    const DescribedValue& element = *parameter.pointee;
    const uint64_t size = element.size == 0 ? 1 : element.size;  // void: bytes
    std::string bytes;
    uint64_t count = 0;
    if (value.rfind("array:", 0) == 0) {
        std::string_view rest = std::string_view(value).substr(6);
        // Runs at least once, and an empty element, as after a trailing comma, still goes to
        // element_bits rather than being skipped. "array:1,2,3" leaves the count at 3.
        while (true) {
            const size_t comma = rest.find(',');
            bytes +=
                guest_bytes(element_bits(element, std::string(rest.substr(0, comma)), what), size);
            ++count;
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    } else if (value.rfind("buffer:", 0) == 0) {
        count = parse_integer(value.substr(7), what, 0, UINT32_MAX);
        if (count == 0) {
            throw UsageError(what + ": " + value + " holds nothing: give a buffer of 1 or more");
        }
        // Checked before the string is allocated. For 4-byte elements, 1073741823 still fits,
        // while 1073741824 makes 2^32 bytes and is refused.
        if (count * size > UINT32_MAX) {
            throw UsageError(what + ": " + value + " is larger than guest memory can be");
        }
        bytes.assign(count * size, '\0');
    } else if (value.rfind("text:", 0) == 0 && element.type == "char") {
        bytes = value.substr(5) + '\0';
        // Counts the zero byte too: "text:abc" is an array of 4.
        count = bytes.size();
    } else {
        return std::nullopt;
    }
    // Elements are aligned to their own size, so an 8-byte element starts at a multiple of 8.
    const auto alignment = static_cast<uint32_t>(size);
    return PlacedArray{parameter.label(position), element, placer.place(bytes, alignment),
                       static_cast<uint32_t>(count)};
}

// `bits`, an element of `element`'s type, as the command line writes it.
std::string shown_element(const DescribedValue& element, uint64_t bits) {
    char buffer[32];
    switch (element.register_class) {
        case RegisterClass::kFloat: {
            const float value = std::bit_cast<float>(static_cast<uint32_t>(bits));
            // to_chars writes the shortest text that reads back as the same value and no zero
            // byte, so the string is built from the two ends.
            return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
        }
        case RegisterClass::kDouble: {
            const double value = std::bit_cast<double>(bits);
            return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
        }
        default:
            // A negative minimum marks a signed type, whose bits arrive without sign extension.
            // Shifting up and back down copies the sign: for two bytes, 0xfffe goes up by 48 and
            // comes back as -2.
            if (element.min < 0) {
                const unsigned shift = 64 - 8 * static_cast<unsigned>(element.size);
                return std::to_string(static_cast<int64_t>(bits << shift) >> shift);
            }
            return std::to_string(bits);
    }
}

}  // namespace

std::vector<std::string> CallArguments::shown_arrays(const GuestMemory& memory) const {
    std::vector<std::string> lines;
    for (const PlacedArray& array : arrays) {
        const uint64_t size = array.element.size == 0 ? 1 : array.element.size;
        const std::string bytes = memory.read(array.address, array.count * size);
        if (array.element.type == "char") {
            // Stops at the first zero byte; with none, find returns npos and the whole array is
            // shown.
            lines.push_back(array.label + ": \"" + printable(bytes.substr(0, bytes.find('\0'))) +
                            "\"");
            continue;
        }
        std::string shown;
        for (uint64_t i = 0; i < array.count; ++i) {
            uint64_t bits = 0;
            for (uint64_t k = 0; k < size; ++k) {
                // Undoes guest_bytes: the first byte in memory is the most significant.
                bits = bits << 8 | static_cast<unsigned char>(bytes[i * size + k]);
            }
            shown += (i ? ", " : "") + shown_element(array.element, bits);
        }
        lines.push_back(array.label + ": [" + shown + "]");
    }
    return lines;
}

void CallArguments::place(velkor_context& ctx, const GuestMemory& memory) const {
    const uint32_t sp = arguments.stack_pointer_at_top(memory);
    // Leaves out the 16 bytes at sp, where a callee may store its register arguments; the call's
    // own stack words start after them. With a frame of 24 bytes they cover sp + 16 up to sp + 24.
    const uint64_t stack_words_begin = sp + uint64_t{16};
    const uint64_t stack_words_end = sp + uint64_t{arguments.frame_size()};
    // Both ranges exclude their end. The first two tests rule out empty ranges, which the overlap
    // test alone would report when they lie inside the other range.
    if (stack_words_begin < stack_words_end && placed_begin < placed_end &&
        placed_begin < stack_words_end && stack_words_begin < placed_end) {
        throw HostError(
            "the stack arguments at the top of guest memory would overwrite the texts and "
            "arrays; use a lower --address or more --memory");
    }
    // Nothing is written to the record or the stack until the check above has passed.
    arguments.place(ctx, memory, sp);
}

CallArguments described_arguments(const DescribedExport& described,
                                  const std::vector<std::string>& args, uint32_t address,
                                  const GuestMemory& memory) {
    const size_t count = described.parameters.size();
    if (args.size() != count) {
        throw UsageError(described.name + " takes " + std::to_string(count) +
                         (count == 1 ? " argument" : " arguments") + ", not " +
                         std::to_string(args.size()) + ": " + described.signature());
    }
    CallArguments call;
    GuestArguments& arguments = call.arguments;
    Placer placer(address, memory);
    for (size_t i = 0; i < count; ++i) {
        const DescribedParameter& parameter = described.parameters[i];
        const std::string what = described.name + "'s " + parameter.label(i);
        const std::string prefix = prefix_of(parameter);
        std::string value = args[i];
        // The prefix is optional here: "int:5" and "5" mean the same for an integer parameter.
        if (value.compare(0, prefix.size(), prefix) == 0) {
            value.erase(0, prefix.size());
        }
        std::optional<PlacedArray> array;
        if (parameter.pointee) {
            // Takes the argument as typed, not `value`: place_array looks for "text:" itself, and
            // that may already have been removed.
            array = place_array(parameter, i, args[i], what, placer);
        }
        if (array) {
            arguments.add_word(array->address);
            // Kept so that shown_arrays can find the array again.
            call.arrays.push_back(*array);
        } else if (parameter.is_text()) {
            arguments.add_word(placer.place_text(value));
        } else if (parameter.register_class == RegisterClass::kFloat) {
            arguments.add_float(parse_floating<float>(value, what));
        } else if (parameter.register_class == RegisterClass::kDouble) {
            arguments.add_double(parse_floating<double>(value, what));
        } else if (parameter.min == 0 && parameter.max == 1 &&
                   (value == "true" || value == "false")) {
            arguments.add_word(value == "true" ? 1 : 0);  // a truth value, by name
        } else {
            // A pointer given as a plain guest address also ends up here and is parsed as an
            // integer.
            const uint64_t bits = parse_integer(value, what, parameter.min, parameter.max);
            if (parameter.register_class == RegisterClass::kPair) {
                arguments.add_int64(bits);
            } else {
                arguments.add_word(static_cast<uint32_t>(bits));
            }
        }
    }
    // The range starts at the requested address, so it includes any padding before the first
    // array. With nothing placed it is empty.
    call.placed_begin = address;
    call.placed_end = placer.end();
    return call;
}

CallArguments prefixed_arguments(const std::vector<std::string>& args, uint32_t address,
                                 const GuestMemory& memory) {
    CallArguments call;
    GuestArguments& arguments = call.arguments;
    Placer placer(address, memory);
    for (const std::string& arg : args) {
        const size_t colon = arg.find(':');
        const std::string type = colon == std::string::npos ? "" : arg.substr(0, colon);
        // Without a colon, npos + 1 wraps to 0, so the value is the whole argument; the type is
        // empty and the argument ends up as a text below.
        const std::string value = arg.substr(colon + 1);
        const std::string what = type + " argument";
        if (type == "int") {
            arguments.add_word(
                static_cast<uint32_t>(parse_integer(value, what, INT32_MIN, UINT32_MAX)));
        } else if (type == "int64") {
            arguments.add_int64(parse_integer(value, what, INT64_MIN, UINT64_MAX));
        } else if (type == "float") {
            arguments.add_float(parse_floating<float>(value, what));
        } else if (type == "double") {
            arguments.add_double(parse_floating<double>(value, what));
        } else if (type == "text") {
            arguments.add_word(placer.place_text(value));
        } else {
            std::string lower = type;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // A prefix in the wrong case, as in "Int:5", is an error, since it would otherwise be
            // passed silently as a text.
            if (lower == "int" || lower == "int64" || lower == "float" || lower == "double" ||
                lower == "text") {
                throw UsageError("argument " + arg + ": the type prefixes are int:, int64:, " +
                                 "float:, double: and text:, in lower case (text:" + arg +
                                 " is a text)");
            }
            // Places the whole argument, not `value`: in "note:hi" the part before the colon is no
            // type, so it belongs to the text.
            arguments.add_word(placer.place_text(arg));
        }
    }
    call.placed_begin = address;
    call.placed_end = placer.end();
    return call;
}

}  // namespace velkor_host
