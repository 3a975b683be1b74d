/*
 * Runs a library's exports in a separate server process and talks to it over two pipes, requests
 * one way and replies the other. A request is one letter (V, E or C) and its fields; numbers
 * travel as 32-bit little-endian words and texts with their length first. Nothing marks where a
 * reply's fields begin, so they have to be read in the order they are sent, even one that will not
 * be used.
 */
#include "emulated_library.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace velkor_host {
namespace {

// What the server answers a call with (export_server.py's OUTCOMES).
enum Outcome : uint8_t { kReturned, kFault, kException, kAborted, kEmulationError };
// What it answers a question about an export with.
enum ExportKind : uint8_t { kNoExport, kFunction, kData };

// Lowest byte first on any host: 0x01020304 goes out as 04 03 02 01, which receive_word puts
// together again.
void append_word(std::string& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<char>(word >> (8 * i)));
    }
}

void append_text(std::string& bytes, const std::string& text) {
    append_word(bytes, static_cast<uint32_t>(text.size()));
    bytes += text;
}

void write_all(FILE* stream, const std::string& bytes) {
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    }
}

// A pipe whose two ends are neither standard input, output nor error,
// which may be closed here: the server's are put there.
bool make_pipe(int ends[2]) {
    if (pipe(ends) != 0) {
        return false;
    }
    // When the host starts with standard input closed, pipe() may hand out descriptor 0. Each end
    // is therefore copied to the lowest free number from 3 up and the first one closed; otherwise
    // the spawn's dup2 and close actions could undo each other's work.
    for (int i = 0; i < 2; ++i) {
        const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        close(ends[i]);
        ends[i] = moved;
    }
    return ends[0] >= 0 && ends[1] >= 0;
}

}  // namespace

EmulatedLibrary::EmulatedLibrary(const std::string& path, const std::string& server)
    : path_(path), server_(server) {
    int requests[2];
    int replies[2];
    if (!make_pipe(requests) || !make_pipe(replies)) {
        throw HostError("cannot start the library server " + server + ": " + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 actions come first: they make descriptors 0 and 1 from the ends, after which the
    // originals can be closed. Descriptor 2 is left alone, so the server's own errors appear on
    // the host's standard error.
    posix_spawn_file_actions_adddup2(&actions, requests[0], 0);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 1);
    for (const int end : {requests[0], requests[1], replies[0], replies[1]}) {
        posix_spawn_file_actions_addclose(&actions, end);
    }
    std::vector<char*> argv = {server_.data(), path_.data(), nullptr};
    const int error = posix_spawn(&pid_, server_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The host lets go of the server's ends. If it kept the write end of the replies, read would
    // not report the end when the server dies, and receive would wait for good.
    close(requests[0]);
    close(replies[1]);
    requests_ = requests[1];
    replies_ = replies[0];
    if (error != 0) {
        pid_ = -1;
        throw HostError("cannot start the library server " + server + ": " + std::strerror(error));
    }
    // The server says whether it loaded the library.
    if (receive(1)[0] != 1) {
        throw HostError("cannot load " + path + " as a library: " + receive_text());
    }
}

EmulatedLibrary::~EmulatedLibrary() {
    close(requests_);  // the server ends at the end of its requests
    close(replies_);
    if (pid_ > 0) {
        int status = 0;
        // Waits only after the requests are closed; the other way round, both processes could wait
        // for each other.
        waitpid(pid_, &status, 0);
    }
}

void EmulatedLibrary::send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t written = write(requests_, bytes.data() + at, bytes.size() - at);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            fail_stopped();
        }
        at += static_cast<size_t>(written);
    }
}

std::string EmulatedLibrary::receive(size_t size) {
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size;) {
        const ssize_t read_now = read(replies_, bytes.data() + at, size - at);
        if (read_now < 0 && errno == EINTR) {
            continue;
        }
        if (read_now <= 0) {
            fail_stopped();
        }
        at += static_cast<size_t>(read_now);
    }
    return bytes;
}

uint32_t EmulatedLibrary::receive_word() {
    const std::string bytes = receive(4);
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        word = word << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    }
    return word;
}

std::string EmulatedLibrary::receive_text() { return receive(receive_word()); }

// Always throws; send and receive rely on that, as they would otherwise add a zero or negative
// count to their position and go on.
void EmulatedLibrary::fail_stopped() {
    throw HostError("the library server " + server_ + " for " + path_ +
                    " stopped answering (what it said is above)");
}

uint32_t EmulatedLibrary::api_version() {
    send("V");
    if (receive(1)[0] != kData) {
        throw HostError(path_ + " has no export named velkor_api_version");
    }
    return receive_word();
}

// call sends a name without asking its kind, so the errors for a missing name or for data come
// from here.
void EmulatedLibrary::prepare(const std::string& name) {
    std::string request = "E";
    append_text(request, name);
    send(request);
    const char kind = receive(1)[0];
    if (kind == kNoExport) {
        throw HostError(path_ + " has no export named " + printable(name));
    }
    if (kind == kData) {
        throw HostError(path_ + "'s export " + printable(name) + " is data, not a function");
    }
}

// Output and pages are taken over before the outcome is acted on, so what the export wrote before
// a fault is kept; ctx changes only when the export returned.
void EmulatedLibrary::call(const std::string& name, GuestMemory& memory, velkor_context& ctx,
                           std::span<const uint32_t> changed, const CallSite& call_site) {
    const size_t page = memory.page_size();
    std::string request = "C";
    append_text(request, name);
    append_word(request, static_cast<uint32_t>(memory.size() / page));
    append_word(request, static_cast<uint32_t>(page));
    // f_odd points into the record: it travels as its offset there.
    static_assert(sizeof ctx.f_odd == sizeof(uint64_t));
    velkor_context sent = ctx;
    // Measured from ctx and not from the copy, since the copied pointer still points into ctx. An
    // address of this process would mean nothing in the server's.
    const auto f_odd = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(ctx.f_odd) -
                                             reinterpret_cast<const uint8_t*>(&ctx));
    std::memcpy(reinterpret_cast<uint8_t*>(&sent) + offsetof(velkor_context, f_odd), &f_odd,
                sizeof f_odd);
    request.append(reinterpret_cast<const char*>(&sent), sizeof sent);
    append_word(request, static_cast<uint32_t>(changed.size()));
    for (const uint32_t index : changed) {
        append_word(request, index);
        request.append(reinterpret_cast<const char*>(memory.host_view() + index * page), page);
    }
    send(request);

    const auto outcome = static_cast<Outcome>(receive(1)[0]);
    const std::string record = receive(sizeof ctx);
    write_all(stdout, receive_text());
    write_all(stderr, receive_text());
    for (uint32_t count = receive_word(); count > 0; --count) {
        const uint32_t index = receive_word();
        const std::string bytes = receive(page);
        if (index >= memory.size() / page) {
            throw HostError("the library server sent page " + std::to_string(index) +
                            ", outside guest memory");
        }
        std::memcpy(memory.host_view() + index * page, bytes.data(), page);
        memory.note_written(index);
    }
    switch (outcome) {
        case kReturned: {
            // The record comes from another process and cannot carry a pointer for this one, so
            // the host's own is saved and put back around the copy.
            uint32_t* const f_odd = ctx.f_odd;
            std::memcpy(&ctx, record.data(), sizeof ctx);
            ctx.f_odd = f_odd;
            return;
        }
        case kFault: {
            // Read in a statement of its own because C++ does not fix which operand of | is
            // evaluated first. Low 0x10 and high 1 give the offset 0x100000010.
            const uint64_t low = receive_word();
            const uint64_t offset = uint64_t{receive_word()} << 32 | low;
            throw ExportFault(outside_guest_memory(name, memory, offset) +
                              (call_site ? call_site() : std::string()));
        }
        case kException: {
            const std::string type = receive_text();
            // The flag tells an exception without a message from one whose message is empty; the
            // text is read in either case.
            const bool has_what = receive(1)[0] != 0;
            const std::string what = receive_text();
            throw HostError(exception_line(
                name, type_name(type.c_str()) + (has_what ? ": " + what : std::string())));
        }
        case kAborted:
            // As the export's own abort() ends a host that loaded it.
            std::fflush(stdout);
            std::raise(SIGABRT);
            break;
        case kEmulationError:
            break;
    }
    // Also reached by an outcome byte outside the enum, as the cast above does not check it.
    throw HostError("the emulated " + printable(name) + " failed: " + receive_text());
}

}  // namespace velkor_host
