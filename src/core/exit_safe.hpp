// Reference releases and lock takes that are safe at interpreter exit,
// whatever frame they are in.  Every C++ file of the package, nanobind's
// own library included, is compiled with this header forced in first
// (CMakeLists.txt), so that Py_DECREF, Py_XDECREF (and with them Py_CLEAR,
// Py_SETREF and every nb::object's release) and the C API's ways of taking
// the interpreter lock are the ones below.
//
// Why: at interpreter exit CPython 3.13 ends a daemon thread that asks for
// the interpreter lock with pthread_exit, a forced unwind.  It runs the C++
// destructors of every frame on the thread's stack, with no thread state
// attached, while the main thread finalises the interpreter.  A release
// there must touch nothing, and a release that runs Python which then asks
// for the lock (a __del__ that waits) would start the unwind inside a
// noexcept destructor, which ends the process.  So:
//   - once exit has begun (an atexit callback, which runs before
//     finalisation, raised the flag), a thread without a thread state
//     releases nothing: the object goes with the interpreter;
//   - a forced unwind that starts inside a release, or inside a take of the
//     lock, ends there: the thread stays parked for good, touching nothing,
//     as CPython 3.14 keeps such threads;
// and the same function is then safe at exit however it was written.
// While the interpreter runs normally a release costs one more load of the
// flag; the catch is free until it is taken.
#pragma once

#include <Python.h>

#ifdef __cplusplus
#include <atomic>

namespace vkl::exit_safe {

// Raised by the atexit callback that each extension module registers
// (register_exit_flag), before finalisation begins.  One per module, as the
// modules share no symbols.
extern std::atomic<bool> begun;

// The thread stays here, touching nothing, until the process ends.
[[noreturn]] void end_thread_here() noexcept;

// A release once exit has begun: made only by a thread that holds the
// interpreter, the forced unwind caught as in release_held().
[[gnu::cold]] void release_at_exit(PyObject *op) noexcept;

// Debug builds: a release without the interpreter lock is a fault (outside
// the exit case above), reported where it happens.
[[noreturn]] void released_without_lock() noexcept;

// Registers the atexit callback that raises `begun` (module initialisation).
int register_exit_flag() noexcept;

// The interpreter's own release (this header's macros come after it).
inline void release_held(PyObject *op) noexcept {
    try {
        Py_DECREF(op);
    } catch (...) {
        // Only a forced unwind leaves C code: a __del__ (or what it called)
        // asked for the lock during finalisation.
        end_thread_here();
    }
}

inline void release(PyObject *op) noexcept {
    if (begun.load(std::memory_order_relaxed)) {
        release_at_exit(op);
        return;
    }
#ifndef NDEBUG
    if (!PyGILState_Check())
        released_without_lock();
#endif
    release_held(op);
}

inline void xrelease(PyObject *op) noexcept {
    if (op)
        release(op);
}

// The lock taken back, or taken by a thread that may hold no thread state:
// at exit the thread ends in the take.
inline void restore_thread(PyThreadState *ts) noexcept {
    try {
        PyEval_RestoreThread(ts);
    } catch (...) {
        end_thread_here();
    }
}

inline PyGILState_STATE gilstate_ensure() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (...) {
        end_thread_here();
    }
}

// nanobind's debug builds check the lock before each release and each new
// reference; a release at exit by a thread without a thread state is no
// fault here (release() leaves the object alone), so it passes that check.
inline int gil_check() noexcept {
    return PyGILState_Check() || (begun.load(std::memory_order_relaxed) && !PyThreadState_GetUnchecked());
}

} // namespace vkl::exit_safe

#undef Py_DECREF
#define Py_DECREF(op) ::vkl::exit_safe::release((PyObject *) (op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::vkl::exit_safe::xrelease((PyObject *) (op))
#define PyEval_RestoreThread(ts) ::vkl::exit_safe::restore_thread(ts)
#define PyGILState_Ensure() ::vkl::exit_safe::gilstate_ensure()
#define PyGILState_Check() ::vkl::exit_safe::gil_check()

#endif // __cplusplus
