#include "core/py/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace vkl {

void Unlocked::relock() {
    if (!ts_)
        return;
    PyThreadState *ts = ts_;
    ts_ = nullptr;
    PyEval_RestoreThread(ts);
}

int64_t HandOver::now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

void HandOver::start() {
    interval_ns_ = 0;
    PyObject *fn = PySys_GetObject("getswitchinterval"); // borrowed
    PyObject *r = fn ? PyObject_CallNoArgs(fn) : nullptr;
    double s = r ? PyFloat_AsDouble(r) : -1.0;
    Py_XDECREF(r);
    if (s == -1.0 && PyErr_Occurred())
        PyErr_Clear();
    if (s > 0)
        interval_ns_ = std::max<int64_t>((int64_t) (s * 1e9), 1);
    since_ns_ = now_ns();
    next_ns_ = since_ns_ + interval_ns_;
    ticks_ = 0;
}

bool HandOver::timed_due(long long ticks) {
    ticks_ += ticks;
    int64_t t = now_ns();
    // The ticks of what is left of the interval (of a whole one, when it is
    // up) at the rate of those since the last hand-over.
    if (t > since_ns_ && ticks_ > 0) {
        int64_t left = t >= next_ns_ ? interval_ns_ : next_ns_ - t;
        double q = (double) ticks_ * (double) left / (double) (t - since_ns_);
        quota_ = std::clamp((long long) q, kLeastQuota, kMostQuota);
    }
    return t >= next_ns_;
}

void HandOver::now() {
    // Only a thread with a thread state of this interpreter can be waiting
    // for its lock (one that starts waiting makes its thread state first).
    PyThreadState *me = PyThreadState_Get();
    bool others = false;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t && !others;
         t = PyThreadState_Next(t))
        others = t != me;
    if (others) {
        // Given up for a moment long enough for a waiting thread, woken as
        // the lock is given up, to take it: taken back at once, the lock
        // would nearly always be ours again before the waiter wakes (and
        // waking it restarts its wait, so that it would not ask for the
        // lock either).  Then it runs until it waits again or its own
        // switch interval is up, as with the interpreter's loop.
        Unlocked away;
        timespec gap{0, kHandOverGapNs};
        nanosleep(&gap, nullptr);
    }
    since_ns_ = now_ns();
    next_ns_ = since_ns_ + interval_ns_;
    ticks_ = 0;
}

// Where a forced unwind reaches nanobind's dispatch (a bound function's
// frame below it let it through), it is caught there by a catch-all in a
// noexcept function: the process would end.  nanobind hands the exception
// to the translators first; a forced unwind is a foreign exception, which
// std::current_exception() cannot hold (null), so the current one is looked
// at instead, and the thread ends there.
VKL_CATCHES_FORCED_UNWIND void stop_forced_unwind(const std::exception_ptr &e, void *) {
    if (!e) {
        try {
            throw;
        } catch (abi::__forced_unwind &) {
            end_thread_here();
        }
    }
    std::rethrow_exception(e);
}

} // namespace vkl
