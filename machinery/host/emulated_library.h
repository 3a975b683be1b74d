// Test-only (--test-only-library-server): a library whose exports run in
// another process, a server that emulates the platform the library is built
// for. It lets this machine run guest programs against the macOS dylib's own
// code: the server (machinery/tests/macos/export_server.py) keeps the dylib
// loaded under its arm64 emulator with its own copy of guest memory, while
// velkor-host runs the program as ever.
//
// velkor-host starts the server as `SERVER LIBRARY`, its standard input and
// output the two ends of a request and reply protocol (export_server.py has
// it): per call, the record and the pages of guest memory the host changed
// since the last call go to the server, and the record, what the export
// wrote to standard output and error, and the pages it wrote come back, or
// how the call failed, which is then reported as a call in this process
// reports it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "guest_library.h"

namespace velkor_host {

class EmulatedLibrary final : public GuestLibrary {
 public:
    // Starts `server` for the library at `path`; throws HostError when it
    // cannot start or load the library.
    EmulatedLibrary(const std::string& path, const std::string& server);
    ~EmulatedLibrary() override;
    EmulatedLibrary(const EmulatedLibrary&) = delete;
    EmulatedLibrary& operator=(const EmulatedLibrary&) = delete;

    const std::string& path() const override { return path_; }
    uint32_t api_version() override;
    void prepare(const std::string& name) override;
    void call(const std::string& name, GuestMemory& memory, velkor_context& ctx,
              std::span<const uint32_t> changed, const CallSite& call_site) override;

 private:
    void send(const std::string& bytes);
    std::string receive(size_t size);
    uint32_t receive_word();
    std::string receive_text();
    [[noreturn]] void fail_stopped();

    std::string path_;
    std::string server_;
    int pid_ = -1;
    int requests_ = -1;  // the server's standard input
    int replies_ = -1;   // its standard output
};

}  // namespace velkor_host
