#include "without_lock.h"

#include <unistd.h>

#include "python_compat.h"

namespace korvan {

namespace {

// Often enough that Ctrl-C is acted on at once, rarely enough that waiting
// for the lock costs the loop nothing.
constexpr std::chrono::milliseconds signal_check_interval{20};

[[noreturn]] void sleep_until_process_ends() {
    for (;;) {
        pause();
    }
}

}  // namespace

LockRelease::LockRelease()
    : hears_signals_(python_compat::is_main_thread()),
      next_check_(std::chrono::steady_clock::now() + signal_check_interval),
      state_(PyEval_SaveThread()),
      checkpoint_([this] { run_signal_handlers(); }) {}

void LockRelease::retake() {
    if (python_compat::is_finalizing()) {
        sleep_until_process_ends();
    }
    // Finalisation may start after the test above. Then the only exception
    // that can leave the call is the forced unwind that ends the thread; it is
    // caught without naming it (it has no object to bind), and it is never
    // rethrown because this handler never returns.
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        sleep_until_process_ends();
    }
}

void LockRelease::run_signal_handlers() {
    if (!hears_signals_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) {
        return;
    }
    next_check_ = now + signal_check_interval;
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() != 0;
    state_ = PyEval_SaveThread();
    if (raised) {
        throw Interrupted{};
    }
}

}  // namespace korvan
