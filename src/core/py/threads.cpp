#include "core/py/threads.hpp"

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
    period_ns_ = interval_ns_;
    since_ns_ = signals_ns_ = now_ns();
    next_ns_ = since_ns_ + period_ns_;
    ticks_ = 0;
}

bool HandOver::timed_due(long long ticks) {
    ticks_ += ticks;
    int64_t t = now_ns();
    // The ticks of what is left of the slice (of a whole one, when it is
    // up) at the rate of those since it began.
    if (t > since_ns_ && ticks_ > 0) {
        int64_t left = t >= next_ns_ ? period_ns_ : next_ns_ - t;
        double q = (double) ticks_ * (double) left / (double) (t - since_ns_);
        quota_ = std::clamp((long long) q, kLeastQuota, kMostQuota);
    }
    return t >= next_ns_;
}

namespace {

// Only a thread with a thread state of this interpreter can be waiting for
// its lock (one that starts waiting makes its thread state first).
bool other_threads() {
    PyThreadState *me = PyThreadState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t;
         t = PyThreadState_Next(t))
        if (t != me)
            return true;
    return false;
}

// The Python function that does nothing, made once (under a name that says
// what it is for: a profiler sees its calls) and kept for the life of the
// process.  Made without running any Python code: code that ran would take
// the interpreter's turn itself, and an exception raised there (one raised
// in this thread from another) would be lost with the failure.
PyObject *lock_offer() {
    static PyObject *offer = nullptr;
    if (offer)
        return offer;
    PyObject *module = Py_CompileString("def offer_interpreter_lock():\n    pass\n", "<vkl_api>", Py_file_input);
    PyObject *consts = module ? PyObject_GetAttrString(module, "co_consts") : nullptr;
    PyObject *globals = consts ? PyDict_New() : nullptr;
    if (globals && PyTuple_Check(consts) && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts) && !offer; ++i)
            if (PyCode_Check(PyTuple_GET_ITEM(consts, i)))
                offer = PyFunction_New(PyTuple_GET_ITEM(consts, i), globals);
    Py_XDECREF(globals);
    Py_XDECREF(consts);
    Py_XDECREF(module);
    if (!offer)
        PyErr_Clear();
    return offer;
}

} // namespace

int HandOver::now() {
    int64_t t = now_ns();
    period_ns_ = other_threads() ? std::max<int64_t>(interval_ns_ / kAskedShare, 1) : interval_ns_;
    // Called alone too: the interpreter's other pending work (calls added
    // by Py_AddPendingCall, an exception raised in this thread from
    // another, a scheduled collection) is done as its loop would do it.
    if (PyObject *offer = lock_offer()) {
        PyObject *r = PyObject_CallNoArgs(offer);
        if (!r)
            return -1;
        Py_DECREF(r);
        t = now_ns(); // the lock may have been away
    }
    since_ns_ = t;
    next_ns_ = since_ns_ + period_ns_;
    ticks_ = 0;
    if (t - signals_ns_ < interval_ns_)
        return 0;
    signals_ns_ = t;
    return 1;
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
