// A failure the host reports to its user, and how its messages write
// numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor_host {

// A failure the host reports to its user in one line, and the exit status
// velkor-host ends with for it.
class HostError : public std::runtime_error {
 public:
    explicit HostError(const std::string& what, int exit_status = 1)
        : std::runtime_error(what), exit_status_(exit_status) {}
    int exit_status() const { return exit_status_; }

 private:
    int exit_status_;
};

// `text` as a message shows it on one line: each byte outside printable
// ASCII, and the backslash, as \xNN. For names read from a file.
inline std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown.push_back(c);
        } else {
            constexpr char kDigits[] = "0123456789abcdef";
            shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
        }
    }
    return shown;
}

inline std::string hex(uint64_t value) {
    char buffer[19];
    auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16).ptr;
    buffer[0] = '0';
    buffer[1] = 'x';
    return std::string(buffer, end);
}

}  // namespace velkor_host
