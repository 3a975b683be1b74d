/*
 * Points descriptor 1 at a temporary file while the object lives, so output can be read back as
 * bytes. unflushed() misses what stdio still buffers, which shows whether a flush happened;
 * flushed() empties that buffer first.
 */
#include "stdout_capture.h"

#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#else
#include <unistd.h>
#endif

StdoutCapture::StdoutCapture() : file_(std::tmpfile()) {
    if (file_ == nullptr) {
        std::abort();
    }
    std::fflush(stdout);
    saved_fd_ = dup(1);
    dup2(fileno(file_), 1);
#if defined(_WIN32)
    _setmode(1, _O_TEXT);
#endif
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    std::fclose(file_);
}

std::string StdoutCapture::unflushed() const {
    std::string bytes;
    // Descriptor 1 shares this file's offset, so reading on to the end also puts later output
    // after the earlier bytes.
    std::rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
        bytes.append(buffer, got);
    }
    return bytes;
}

std::string StdoutCapture::flushed() const {
    std::fflush(stdout);
    return unflushed();
}

std::string as_written(std::string text) {
#if defined(_WIN32)
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
#else
    return text;
#endif
}
