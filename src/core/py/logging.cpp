#include "core/py/logging.hpp"

#include "core/py/args.hpp"
#include "core/py/threads.hpp"

namespace vkl {

void warn_caller(PyObject *category, const std::string &msg) {
    // A C function has no frame of its own: level 1 is the Python line that
    // called it, which is what a Python method reaches with stacklevel=2.
    if (PyErr_WarnEx(category, msg.c_str(), 1) < 0)
        raise_pending();
}

void log(nb::handle logger, const char *level, const std::string &msg) {
    nb::str text(msg.data(), msg.size());
    log(logger, level, text);
}

void log(nb::handle logger, const char *level, nb::handle text) {
    nb::str method(level);
    // Logging waits for its handlers' locks, giving the interpreter up; its
    // callers are bound functions deep in our code: at interpreter exit the
    // thread ends in it (see ends_here_at_exit).
    PyObject *r = ends_here_at_exit([&] { return PyObject_CallMethodOneArg(logger.ptr(), method.ptr(), text.ptr()); });
    if (!r)
        raise_pending();
    Py_DECREF(r);
}

} // namespace vkl
