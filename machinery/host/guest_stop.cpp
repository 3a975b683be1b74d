#include "guest_stop.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "guest_run.h"

namespace velkor_host {

std::atomic<int> g_stop{0};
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

StopSignals::StopSignals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
}

Watchdog::Watchdog(double seconds, const std::atomic<const std::string*>& calling)
    : seconds_(seconds) {
    if (seconds > 0) {
        thread_ = std::thread([this, &calling] { watch(calling); });
    }
}

Watchdog::~Watchdog() {
    {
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
    // Standard output is flushed unless the export holds it.
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
    const ssize_t written = ::write(2, line.data(), line.size());
    (void)written;
    _exit(kExitTimeLimit);
}

}  // namespace velkor_host
