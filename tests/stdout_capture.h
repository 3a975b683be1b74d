// Captures what reaches the process's standard output file descriptor, to
// check an export's exact output bytes and that it does not flush.
#pragma once

#include <cstdio>
#include <string>

class StdoutCapture {
 public:
    // Flushes what was written so far, then sends descriptor 1 to a
    // temporary file (in text mode on Windows, as a console or pipe is).
    StdoutCapture();
    // Restores descriptor 1.
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What has reached the descriptor so far, without flushing `stdout`.
    std::string unflushed() const;
    // Flushes `stdout` and returns everything written since construction.
    std::string flushed() const;

 private:
    std::FILE* file_;
    int saved_fd_;
};

// Standard output as the platform writes `text` in its default text mode:
// Windows turns each line feed into CR LF.
std::string as_written(std::string text);
