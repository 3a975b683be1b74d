// A failure the host reports to its user, and how its messages write
// numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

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

inline std::string hex(uint64_t value) {
    char buffer[19];
    auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16).ptr;
    buffer[0] = '0';
    buffer[1] = 'x';
    return std::string(buffer, end);
}

}  // namespace velkor_host
