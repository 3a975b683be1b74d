// Captures what reaches the process's standard output file descriptor, to
// check an export's exact output bytes and that it does not flush; or sends
// it to a sink of the caller's, to time output that goes somewhere.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class StdoutCapture {
 public:
    // Flushes what was written so far, then sends descriptor 1 to a
    // temporary file (in text mode on Windows, as a console or pipe is).
    StdoutCapture();
    // Flushes what was written so far, then sends descriptor 1 to `sink`,
    // which stays the caller's to close. Nothing is kept to read back.
    explicit StdoutCapture(int sink);
    // Flushes `stdout` and restores descriptor 1.
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What has reached the descriptor so far, without flushing `stdout`.
    // Of a capture to a temporary file only: aborts for a sink.
    std::string unflushed() const;
    // Flushes `stdout` and returns everything written since construction.
    std::string flushed() const;

 private:
    void send_to(int descriptor);

    std::FILE* file_ = nullptr;  // the temporary file, or none for a sink
    int saved_fd_ = -1;
};

// The ways a host's standard output fails: descriptor 1 closed, a pipe whose
// reader has gone (SIGPIPE ignored, as a host that survives it has it), and
// a full device (/dev/full, where there is one).
enum class OutputFault { closed, pipe_without_reader, device_full };

// The faults this platform can produce, and each one's name.
std::vector<OutputFault> output_faults_here();
const char* name_of(OutputFault fault);

// Standard output broken by `fault` for as long as this object lives; the
// destructor repairs it as a host would: descriptor 1 restored and stdio's
// error flag cleared.
class BrokenStdout {
 public:
    explicit BrokenStdout(OutputFault fault);
    ~BrokenStdout();
    BrokenStdout(const BrokenStdout&) = delete;
    BrokenStdout& operator=(const BrokenStdout&) = delete;

 private:
    int saved_fd_;
    bool sigpipe_ignored_ = false;
    void (*saved_sigpipe_)(int) = nullptr;
};

// Standard output as the platform writes `text` in its default text mode:
// Windows turns each line feed into CR LF.
std::string as_written(std::string text);
