// Running numeric work without the interpreter lock: the lock is re-taken
// at the end whatever happened, Ctrl-C is heard meanwhile, and a thread that
// comes back while the interpreter finalises does not abort the process.
#pragma once

#include <chrono>
#include <exception>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "checkpoint.h"

namespace korvan {

// Runs pending signal handlers from a long loop that holds the lock, raising
// what they raised (Ctrl-C: KeyboardInterrupt).
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

// Thrown by the checkpoint when a signal handler raised; the handler's
// exception is then set on this thread.
struct Interrupted {};

// The lock released, with the checkpoint of the work done meanwhile: on the
// main thread, which alone runs signal handlers, every so often it re-takes
// the lock briefly to run them and throws Interrupted when one raised.
class LockRelease {
public:
    LockRelease();
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

    const Checkpoint& checkpoint() const { return checkpoint_; }

    // The interpreter ends a thread that re-takes the lock during finalisation
    // (a daemon thread at exit) with a forced unwind, which the non-throwing
    // destructors on its stack would turn into an abort: such a thread sleeps
    // until the process ends instead.
    void retake();

private:
    void run_signal_handlers();

    bool hears_signals_;
    std::chrono::steady_clock::time_point next_check_;
    PyThreadState* state_;
    Checkpoint checkpoint_;
};

// Runs work(checkpoint) without the lock and returns its result with the lock
// held again. A signal handler's exception is raised as error_already_set;
// any other exception is re-thrown as it was.
template <class Work>
auto without_interpreter_lock(Work&& work) {
    std::invoke_result_t<Work, const Checkpoint&> result;
    std::exception_ptr failure;
    bool interrupted = false;
    {
        LockRelease release;
        try {
            result = work(release.checkpoint());
        } catch (const Interrupted&) {
            interrupted = true;
        } catch (...) {
            failure = std::current_exception();
        }
        release.retake();
    }
    if (interrupted) {
        throw pybind11::error_already_set();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace korvan
