#include "core/exit_safe.hpp"

#include <unistd.h>

namespace vkl::exit_safe {

std::atomic<bool> begun{false};

void end_thread_here() noexcept {
    for (;;)
        pause();
}

void release_at_exit(PyObject *op) noexcept {
    // Without a thread state the thread does not hold the interpreter: the
    // object is left to the interpreter's own teardown.
    if (PyThreadState_GetUnchecked())
        release_held(op);
}

void released_without_lock() noexcept {
    Py_FatalError("a Python reference was released by a thread that does not hold the interpreter lock");
}

namespace {

PyObject *raise_flag(PyObject *, PyObject *) {
    begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef flag_def = {"_exit_begins", raise_flag, METH_NOARGS,
                        "Marks the start of interpreter exit for the package's native code."};

} // namespace

int register_exit_flag() noexcept {
    PyObject *fn = PyCFunction_New(&flag_def, nullptr);
    if (!fn)
        return -1;
    PyObject *atexit = PyImport_ImportModule("atexit");
    PyObject *r = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(atexit);
    Py_DECREF(fn);
    return r ? 0 : -1;
}

} // namespace vkl::exit_safe
