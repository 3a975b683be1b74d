#include "stdout_capture.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#define close _close
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#define open _open
#else
#include <unistd.h>
#endif

namespace {

// A new, empty file that is deleted when closed, opened for reading and
// writing. On Windows not tmpfile(): Wine's picks a free name from the clock,
// frees it again and then opens it without exclusion, so that two test
// programs started together can be handed the same file (each then reads
// the other's output) or fail to open it. GetTempFileName creates its file
// exclusively, so the name stays this process's until the file is closed.
std::FILE* open_temporary_file() {
#if defined(_WIN32)
    wchar_t directory[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"out", 0, name) == 0) {
        return nullptr;
    }
    int fd = -1;
    if (_wsopen_s(&fd, name, _O_RDWR | _O_BINARY | _O_TEMPORARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        DeleteFileW(name);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        _close(fd);
    }
    return file;
#else
    return std::tmpfile();
#endif
}

}  // namespace

StdoutCapture::StdoutCapture() : file_(open_temporary_file()) {
    if (file_ == nullptr) {
        std::abort();
    }
    send_to(fileno(file_));
#if defined(_WIN32)
    _setmode(1, _O_TEXT);
#endif
}

StdoutCapture::StdoutCapture(int sink) { send_to(sink); }

void StdoutCapture::send_to(int descriptor) {
    std::fflush(stdout);
    saved_fd_ = dup(1);
    dup2(descriptor, 1);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string StdoutCapture::unflushed() const {
    if (file_ == nullptr) {
        std::abort();  // a sink's bytes are not this object's to read
    }
    std::string bytes;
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

std::vector<OutputFault> output_faults_here() {
#if defined(__linux__)
    return {OutputFault::closed, OutputFault::pipe_without_reader, OutputFault::device_full};
#else
    return {OutputFault::closed, OutputFault::pipe_without_reader};
#endif
}

const char* name_of(OutputFault fault) {
    switch (fault) {
        case OutputFault::closed:
            return "descriptor 1 closed";
        case OutputFault::pipe_without_reader:
            return "a pipe whose reader has gone";
        case OutputFault::device_full:
            return "/dev/full";
    }
    return "?";
}

BrokenStdout::BrokenStdout(OutputFault fault) {
    std::fflush(stdout);
    saved_fd_ = dup(1);
    int fd = -1;
    switch (fault) {
        case OutputFault::closed:
            break;
        case OutputFault::pipe_without_reader: {
            int ends[2];
#if defined(_WIN32)
            const int made = _pipe(ends, 4096, _O_BINARY);
#else
            const int made = pipe(ends);
            saved_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
            sigpipe_ignored_ = true;
#endif
            if (made != 0) {
                std::abort();
            }
            close(ends[0]);
            fd = ends[1];
            break;
        }
        case OutputFault::device_full:
            fd = open("/dev/full", O_WRONLY);
            if (fd < 0) {
                std::abort();
            }
            break;
    }
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    } else {
        close(1);
    }
}

BrokenStdout::~BrokenStdout() {
    dup2(saved_fd_, 1);
    close(saved_fd_);
    std::clearerr(stdout);
#if !defined(_WIN32)
    if (sigpipe_ignored_) {
        std::signal(SIGPIPE, saved_sigpipe_);
    }
#endif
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
