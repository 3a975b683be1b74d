#include "call_arguments.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "command_line.h"

namespace velkor_host {
namespace {

// Places the call's texts in guest memory one after another.
class TextPlacer {
 public:
    TextPlacer(uint32_t address, const GuestMemory& memory) : next_(address), memory_(memory) {}

    // Writes `text` and its zero byte; returns its guest address.
    uint32_t place(const std::string& text) {
        if (next_ > UINT32_MAX) {
            throw HostError("the texts do not fit in guest memory");
        }
        const auto at = static_cast<uint32_t>(next_);
        memory_.write_text(at, text);
        next_ += text.size() + 1;
        return at;
    }

    uint64_t end() const { return next_; }

 private:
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
    const uint64_t limit = negative ? 0 - static_cast<uint64_t>(minimum) : maximum;
    if (magnitude > limit || (negative && minimum == 0 && magnitude != 0)) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(minimum) +
                         " to " + std::to_string(maximum) + ")");
    }
    return negative ? 0 - magnitude : magnitude;
}

// Parses a float or double; the whole text must be a finite number that
// the type holds (one too small for it is its nearest value, maybe 0).
template <typename T>
T parse_floating(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    T value;
    if constexpr (std::is_same_v<T, float>) {
        value = std::strtof(text.c_str(), &end);
    } else {
        value = std::strtod(text.c_str(), &end);
    }
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
        end != text.c_str() + text.size()) {
        throw UsageError(what + ": " + text + " is not a number");
    }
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

}  // namespace

void CallArguments::place(velkor_context& ctx, const GuestMemory& memory) const {
    const uint32_t sp = arguments.stack_pointer_at_top(memory);
    const uint64_t stack_words_begin = sp + uint64_t{16};
    const uint64_t stack_words_end = sp + uint64_t{arguments.frame_size()};
    if (stack_words_begin < stack_words_end && texts_begin < texts_end &&
        texts_begin < stack_words_end && stack_words_begin < texts_end) {
        throw HostError(
            "the stack arguments at the top of guest memory would overwrite the texts; use a "
            "lower --address or more --memory");
    }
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
    TextPlacer texts(address, memory);
    for (size_t i = 0; i < count; ++i) {
        const DescribedParameter& parameter = described.parameters[i];
        const std::string what = described.name + "'s " + parameter.label(i);
        const std::string prefix = prefix_of(parameter);
        std::string value = args[i];
        if (value.compare(0, prefix.size(), prefix) == 0) {
            value.erase(0, prefix.size());
        }
        if (parameter.is_text()) {
            arguments.add_word(texts.place(value));
        } else if (parameter.register_class == RegisterClass::kFloat) {
            arguments.add_float(parse_floating<float>(value, what));
        } else if (parameter.register_class == RegisterClass::kDouble) {
            arguments.add_double(parse_floating<double>(value, what));
        } else if (parameter.min == 0 && parameter.max == 1 &&
                   (value == "true" || value == "false")) {
            arguments.add_word(value == "true" ? 1 : 0);  // a truth value, by name
        } else {
            const uint64_t bits = parse_integer(value, what, parameter.min, parameter.max);
            if (parameter.register_class == RegisterClass::kPair) {
                arguments.add_int64(bits);
            } else {
                arguments.add_word(static_cast<uint32_t>(bits));
            }
        }
    }
    call.texts_begin = address;
    call.texts_end = texts.end();
    return call;
}

CallArguments prefixed_arguments(const std::vector<std::string>& args, uint32_t address,
                                 const GuestMemory& memory) {
    CallArguments call;
    GuestArguments& arguments = call.arguments;
    TextPlacer texts(address, memory);
    for (const std::string& arg : args) {
        const size_t colon = arg.find(':');
        const std::string type = colon == std::string::npos ? "" : arg.substr(0, colon);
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
            arguments.add_word(texts.place(value));
        } else {
            std::string lower = type;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower == "int" || lower == "int64" || lower == "float" || lower == "double" ||
                lower == "text") {
                throw UsageError("argument " + arg + ": the type prefixes are int:, int64:, " +
                                 "float:, double: and text:, in lower case (text:" + arg +
                                 " is a text)");
            }
            arguments.add_word(texts.place(arg));
        }
    }
    call.texts_begin = address;
    call.texts_end = texts.end();
    return call;
}

}  // namespace velkor_host
