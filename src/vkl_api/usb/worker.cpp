#include "usb/worker.hpp"

#include "usb/connection.hpp"
#include "usb/reader.hpp"
#include "usb/state.hpp"

#include "core/py/entry.hpp"

#include <string>

namespace vkl::usb {

namespace {

// Truth of getattr(obj, name): 1, 0, or -1 with an exception set.
int attr_truth(PyObject *obj, PyObject *name) {
    nb::object v = nb::steal(PyObject_GetAttr(obj, name));
    if (!v)
        return -1;
    return PyObject_IsTrue(v.ptr());
}

// self.is_connected, natively when the property is ours and the run flag is a
// plain threading.Event.
int is_connected_c(State &S, PyObject *self) {
    nb::object prop = nb::steal(PyObject_GetAttr((PyObject *) Py_TYPE(self), S.n_is_connected.ptr()));
    if (!prop) {
        PyErr_Clear();
    } else if (prop.ptr() == S.is_connected_prop.ptr()) {
        nb::object ev = nb::steal(PyObject_GetAttr(self, S.n_polling_thread_event.ptr()));
        if (!ev)
            return -1;
        int set;
        if ((PyObject *) Py_TYPE(ev.ptr()) == S.event_type.ptr()) {
            set = attr_truth(ev.ptr(), S.n_flag.ptr());
        } else {
            nb::object r = nb::steal(PyObject_CallMethodNoArgs(ev.ptr(), S.n_is_set.ptr()));
            set = r ? PyObject_IsTrue(r.ptr()) : -1;
        }
        if (set <= 0)
            return set;
        nb::object ser = nb::steal(PyObject_GetAttr(self, S.n_ser.ptr()));
        if (!ser)
            return -1;
        return attr_truth(ser.ptr(), S.port.n_is_open.ptr());
    }
    return attr_truth(self, S.n_is_connected.ptr());
}

// The exceptions that end the polling loop (pyserial's are looked up at call
// time, only on the way out of the loop).
constexpr const char *kStopExceptions[] = {"PortNotOpenError", "SerialException"};

int is_stop_exception(State &S, PyObject *exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt))
        return 1;
    for (const char *n : kStopExceptions) {
        nb::object t = nb::steal(serial_native::serial_class(S.port, n));
        if (!t)
            return -1;
        if (PyErr_GivenExceptionMatches(exc, t.ptr()))
            return 1;
    }
    return 0;
}

// The polling thread's loop until the run flag clears; then the port is
// closed, unless a successor thread owns it.  0, or -1 with an exception set.
int poll_until_stopped(State &S, PyObject *self) {
    // A worker started by connect() owns the connection while it is the
    // transport's current polling thread; once connect() (called from a
    // callback on this very thread) has started a successor, it leaves the
    // port to that one.
    nb::object threading = nb::steal(worker_global(S, S.n_threading.ptr()));
    if (!threading)
        return -1;
    nb::object me = nb::steal(PyObject_CallMethodNoArgs(threading.ptr(), S.n_current_thread.ptr()));
    if (!me)
        return -1;
    // Whether self._polling_thread is this thread: 1, 0 for another, -1 when
    // it cannot be read (which is neither).
    auto polling_thread_is_me = [&] {
        nb::object t = nb::steal(PyObject_GetAttr(self, S.n_polling_thread.ptr()));
        if (!t) {
            PyErr_Clear();
            return -1;
        }
        return t.ptr() == me.ptr() ? 1 : 0;
    };
    const bool owned = polling_thread_is_me() == 1;
    bool superseded = false;
    bool in_sync = true;
    serial_native::PortReader reader(S.port);
    std::string header, body;
    for (;;) {
        int c = is_connected_c(S, self);
        if (c < 0)
            return -1;
        if (!c)
            break;
        if (owned && polling_thread_is_me() == 0) {
            superseded = true;
            break;
        }
        if (read_pass(S, self, in_sync, reader, header, body) == 0)
            continue;
        PyObject *exc = PyErr_GetRaisedException();
        int stop = is_stop_exception(S, exc);
        if (stop < 0) {
            Py_DECREF(exc);
            return -1;
        }
        if (stop) {
            Py_DECREF(exc);
            nb::object ev = nb::steal(PyObject_GetAttr(self, S.n_polling_thread_event.ptr()));
            if (!ev)
                return -1;
            nb::object r = nb::steal(PyObject_CallMethodNoArgs(ev.ptr(), S.n_clear.ptr()));
            if (!r)
                return -1;
            continue;
        }
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc);
            return -1;
        }
        nb::object text = nb::steal(PyObject_Str(exc));
        Py_DECREF(exc);
        if (!text)
            return -1;
        nb::object msg = nb::steal(PyUnicode_FromFormat("Error in polling thread: %U", text.ptr()));
        if (!msg)
            return -1;
        nb::object logger = nb::steal(PyObject_GetAttr(self, S.n_logger.ptr()));
        if (!logger)
            return -1;
        nb::object r = nb::steal(PyObject_CallMethodOneArg(logger.ptr(), S.n_warning.ptr(), msg.ptr()));
        if (!r)
            return -1;
        in_sync = false;
    }
    if (superseded)
        return 0;
    nb::object ser = nb::steal(PyObject_GetAttr(self, S.n_ser.ptr()));
    if (!ser)
        return -1;
    return close_port(S, self, ser.ptr());
}

// VklOverUsb._polling_thread_worker(self); the capsule bound as the C
// function's self carries the module state.
PyObject *polling_worker(PyObject *capsule, PyObject *self) {
    auto *S = (State *) PyCapsule_GetPointer(capsule, nullptr);
    if (!S)
        return nullptr;
    if (poll_until_stopped(*S, self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

} // namespace

// The worker's C function definition must outlive every function object made
// from it, hence static storage (it holds no state).
PyMethodDef worker_def = {"_polling_thread_worker", (PyCFunction) entry<polling_worker>, METH_O, nullptr};

} // namespace vkl::usb
