// The interpreter's exit and other threads: what our frames do when a daemon
// thread is ended by a forced unwind, and how the interpreter lock is given
// up and handed over.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace vkl {
namespace nb = nanobind;

// At interpreter exit a daemon thread that asks for the interpreter lock is
// ended by the interpreter where it stands: CPython 3.13 calls pthread_exit,
// a forced unwind (abi::__forced_unwind) that runs the C++ destructors of
// every frame on the thread's stack, with no thread state attached.  Every
// release of a reference, and every take of the lock, is made safe for it
// by core/exit_safe.hpp, which every C++ file is compiled with.  What is left
// to a frame: no catch-all takes the unwind (a catch-all is preceded by a
// handler of abi::__forced_unwind, as in run_module_body), no frame on its
// way is noexcept, a catch handler runs no Python (core/py/args.hpp), and a
// destructor that calls the C API for anything but a release tests
// holds_interpreter() first.  Where the unwind
// cannot pass, the thread ends in place (end_thread_here).

// This thread holds the interpreter lock: a thread that holds it has its
// thread state attached (a thread-local read, no interpreter state).
inline bool holds_interpreter() { return PyThreadState_GetUnchecked() != nullptr; }

// The thread stays here for good, touching nothing, as CPython 3.14 keeps
// threads that ask for the lock during finalisation: where a forced unwind
// cannot pass (its way out leads through a frame that would end the
// process: nanobind's dispatch catches everything and is noexcept).
using exit_safe::end_thread_here;

// A function that catches the forced unwind (abi::__forced_unwind &): it is
// a foreign exception with no object, and the sanitizer's check of the
// handler's reference would report the catch itself.
#define VKL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// Run `f`, a call into Python from frames that the unwind cannot pass (see
// end_thread_here): at interpreter exit the thread ends in it.
template <class F>
VKL_CATCHES_FORCED_UNWIND decltype(auto) ends_here_at_exit(F &&f) {
    try {
        return f();
    } catch (abi::__forced_unwind &) {
        end_thread_here();
    }
}

// The interpreter lock given up for work that touches nothing of the
// interpreter, and taken back by relock() (or the destructor).  At
// interpreter exit the thread ends in relock(), as in every take of the lock
// (core/exit_safe.hpp): no unwind leaves it.
class Unlocked {
public:
    Unlocked() : ts_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
    ~Unlocked() { relock(); }
    void relock();

private:
    PyThreadState *ts_;
};

// A long native run lets other threads have the interpreter as its own loop
// does.  That loop keeps the lock until a thread that has waited a whole
// switch interval for it asks for it (the lock's drop request); then it gives
// the lock up within a few instructions and waits until that thread has it.
// The request cannot be read through the C API, so the run lets the
// interpreter answer it: between slices of ticks it calls a Python function
// that does nothing, whose first instruction handles the interpreter's
// pending work as any Python code does, the drop request included.  Giving
// the lock up and taking it back instead would not do: with no request
// pending it wakes the waiter, which, finding the lock taken again, starts a
// whole new interval of waiting, and so rarely gets it.
//
// While other threads exist the slices last a small share of the interval
// (kAskedShare), so that a request is answered soon after it is made; alone,
// a whole interval (sys.getswitchinterval(), read by start()).  The run goes
// in slices of the ticks that fit (from the rate the last ones ran at), and
// after each slice `due` reads the clock.
class HandOver {
public:
    // Reads the interval (Python may run; a failure leaves it off).
    void start();
    // The ticks of the next slice, of `left` still to run.
    long long slice(long long left) const { return interval_ns_ > 0 && left > quota_ ? quota_ : left; }
    // `ticks` more have run: whether the slice is up.
    bool due(long long ticks) { return interval_ns_ > 0 && timed_due(ticks); }
    // The slice is up: the interpreter's turn.  Where another thread asked
    // for the lock, it is handed over (and this returns once it is ours
    // again); the interpreter's other pending work is done too.  Python code
    // may have run meanwhile: the caller holds no state
    // that another thread could invalidate without the caller checking it
    // again.  1 when a whole interval has passed since signal handlers last
    // had their turn (the caller gives it), 0 otherwise, -1 with an
    // exception set when the interpreter raised one here (a signal handler's,
    // or one raised in this thread from another).
    int now();

private:
    bool timed_due(long long ticks);
    static int64_t now_ns();
    // While other threads exist, the share of the interval a slice lasts:
    // the most a thread that asked for the lock waits for it beyond its own
    // interval, as a share of that interval.  Each slice costs the next run's
    // full checks: at a twentieth a long step beside a thread that sleeps
    // 1 ms at a time kept 94 % of its speed, at a tenth 99 %, that thread
    // waking about 195 times a second either way.
    static constexpr int kAskedShare = 10;
    static constexpr long long kFirstQuota = 4096, kLeastQuota = 64, kMostQuota = 1 << 20;
    int64_t interval_ns_ = 0, period_ns_ = 0, next_ns_ = 0, since_ns_ = 0, signals_ns_ = 0;
    long long quota_ = kFirstQuota, ticks_ = 0; // ticks since the slice began
};

// Where a forced unwind reaches nanobind's dispatch, the thread ends there
// (an exception translator; module_init_common registers it).
VKL_CATCHES_FORCED_UNWIND void stop_forced_unwind(const std::exception_ptr &e, void *);

} // namespace vkl
