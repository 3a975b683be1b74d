// Stopping a guest run before its program ends: when its time is up, or at
// SIGINT or SIGTERM. Either sets one flag, which the run's instruction hook
// reads before each instruction.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velkor_host {

// Why a run is to stop before the program ends, set from another thread or
// a signal handler and seen by the instruction hook: 0 (it is not), the
// time limit, or kStopSignal plus the signal's number.
extern std::atomic<int> g_stop;
inline constexpr int kStopTime = 1;
inline constexpr int kStopSignal = 1000;

// "SIGINT" or "SIGTERM", as the messages name the signal `number`.
const char* signal_name(int number);

// "2.5 s", as the messages give a time limit.
std::string format_seconds(double seconds);

// Writes `line` to standard error's descriptor at once, bypassing the C
// library's stream: for the lines velkor-host ends with.
void write_to_stderr(const std::string& line);

// SIGINT and SIGTERM stop the run at the next instruction, which keeps what
// the program wrote; a second one ends velkor-host at once, as it would have.
// On Windows, SIGINT is Ctrl-C or Ctrl-Break (the C library's signal(),
// over the console's control handler), and SIGTERM never comes.
class StopSignals {
 public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

 private:
#if defined(_WIN32)
    void (*previous_int_)(int) = nullptr;
    void (*previous_term_)(int) = nullptr;
#else
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
#endif
};

// Stops the run when its time is up, and ends velkor-host if a call of an
// export keeps the run from stopping; `calling` names the export being
// called, if any.
class Watchdog {
 public:
    Watchdog(double seconds, const std::atomic<const std::string*>& calling);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

 private:
    void watch(const std::atomic<const std::string*>& calling);

    double seconds_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace velkor_host
