/*
 * Lets a run be stopped from outside the guest, by SIGINT, SIGTERM or a time limit. The signal
 * handler and the watchdog thread each store a reason in g_stop, where a later store replaces an
 * earlier one. If the Watchdog is not destroyed within kStuckCallGrace after that, its thread ends
 * the whole process.
 */
#include "guest_stop.h"

#include <stdio.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "guest_run.h"

namespace velkor_host {

std::atomic<int> g_stop{0};
// A signal handler may use an atomic only if it is lock-free: the interrupted thread could be
// holding the lock.
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

// How long a call of an export may keep a run from stopping once its time is
// up, before velkor-host ends without it.
constexpr std::chrono::seconds kStuckCallGrace{3};

extern "C" void on_stop_signal(int number) { g_stop.store(kStopSignal + number); }

}  // namespace

const char* signal_name(int number) {
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "a signal";
}

std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

void write_to_stderr(const std::string& line) {
#if defined(_WIN32)
    const int written = _write(2, line.data(), static_cast<unsigned>(line.size()));
#else
    const ssize_t written = ::write(2, line.data(), line.size());
#endif
    (void)written;
}

#if defined(_WIN32)
// The C library's handler is reset before it runs, as with SA_RESETHAND.
StopSignals::StopSignals()
    : previous_int_(std::signal(SIGINT, on_stop_signal)),
      previous_term_(std::signal(SIGTERM, on_stop_signal)) {}

StopSignals::~StopSignals() {
    std::signal(SIGINT, previous_int_);
    std::signal(SIGTERM, previous_term_);
}
#else
StopSignals::StopSignals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // After the first signal the default action is back, so a second one of the same kind ends the
    // process at once. SA_RESTART resumes many interrupted system calls instead of failing them
    // with EINTR.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
}
#endif

Watchdog::Watchdog(double seconds, const std::atomic<const std::string*>& calling)
    : seconds_(seconds) {
    // With no limit no thread starts. Otherwise the thread keeps a reference to `calling`, which
    // must outlive this object.
    if (seconds > 0) {
        thread_ = std::thread([this, &calling] { watch(calling); });
    }
}

Watchdog::~Watchdog() {
    {
        // Set under the mutex, or the notify could fall between the watcher's check and its sleep
        // and be lost, leaving join to wait out the timeout.
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finished_changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Watchdog::watch(const std::atomic<const std::string*>& calling) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto finished = [this] { return finished_; };
    // True means the run finished first. With a limit of 2 s, g_stop is set at 2 s and the process
    // ends at about 5 s.
    if (finished_changed_.wait_for(lock, std::chrono::duration<double>(seconds_), finished)) {
        return;
    }
    g_stop.store(kStopTime);
    if (finished_changed_.wait_for(lock, kStuckCallGrace, finished)) {
        return;
    }
    const std::string* name = calling.load();
    const std::string line = "velkor-host: the guest program ran out of time (--timeout " +
                             format_seconds(seconds_) + ") in a call of " +
                             (name != nullptr ? *name : std::string("an export")) +
                             ", which has not returned\n";
    // Standard output is flushed unless the export holds it. (Windows's C
    // library cannot try its lock: there it is flushed without it.)
#if defined(_WIN32)
    _fflush_nolock(stdout);
#else
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
#endif
    write_to_stderr(line);
    // Skips destructors and atexit handlers, and need not flush stdio, hence the explicit flush
    // above.
    std::_Exit(kExitTimeLimit);
}

}  // namespace velkor_host
