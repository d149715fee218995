#include "usb/connection.hpp"

namespace vkl::usb {

// ser.close() while holding the transport's port lock (when it has one), so
// that a wake-up of the reader from another thread never meets a port that is
// being closed.  Returns 0, or -1 with an exception set.
int close_port(State &S, PyObject *self, PyObject *ser) {
    // Closed in the port's turn (no frame in flight on any road meets the
    // number the close frees); what the native road duplicated of the
    // opening goes with it, now: the device is not kept open (nor its lock
    // held) by us past the close.
    auto closed = [&] {
        serial_native::CloseTurn turn(S.port, ser);
        nb::object r = nb::steal(PyObject_CallMethodNoArgs(ser, S.n_close.ptr()));
        serial_native::forget_opening(S.port, ser);
        return r;
    };
    nb::object lock = nb::steal(PyObject_GetAttr(self, S.n_port_lock.ptr()));
    if (!lock) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return closed() ? 0 : -1;
    }
    nb::object got = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), S.n_acquire.ptr()));
    if (!got)
        return -1;
    nb::object r = closed();
    PyObject *exc = PyErr_GetRaisedException();
    nb::object rel = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), S.n_release.ptr()));
    if (exc) {
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return -1;
    }
    return rel ? 0 : -1;
}

nb::object current_thread(State &S) { return module_global(S.g, S.n_threading).attr(S.n_current_thread)(); }

bool on_polling_thread(State &S, nb::handle self) {
    nb::object t = nb::getattr(self, S.n_polling_thread, nb::none());
    if (t.is_none())
        return false;
    return current_thread(S).is(t);
}

// The previous polling thread closes the port as it ends; wait for it so
// that it cannot close the port under the new connection.  A receive
// callback on that thread may itself reconnect meanwhile (it runs outside
// the connection lock); then the thread it started is stopped in turn.
void end_previous_worker(State &S, nb::handle self) {
    for (;;) {
        nb::object old = nb::getattr(self, S.n_polling_thread, nb::none()), ser;
        self.attr(S.n_disconnect)();
        if (old.is_none())
            break;
        if (current_thread(S).is(old)) {
            // Called from a receive callback: this thread is the old worker,
            // which will leave the port to its successor; close it here.
            ser = nb::getattr(self, S.n_ser);
            if (truth(ser.attr(S.port.n_is_open)) && close_port(S, self.ptr(), ser.ptr()) < 0)
                raise_pending();
            break;
        }
        while (truth(old.attr(S.n_is_alive)()))
            old.attr(S.n_join)(JOIN_TIMEOUT_S);
        if (nb::getattr(self, S.n_polling_thread, nb::none()).is(old))
            break;
    }
}

bool connected(State &S, nb::handle self) { return truth(nb::getattr(self, S.n_is_connected)); }

// Make a read in progress on the polling thread return now instead of at its
// time-out, once the run flag is clear.  Only for ports that offer it, and
// never on a port that the worker is closing or has closed.
void wake_reader(State &S, nb::handle self) {
    nb::object ser = nb::getattr(self, S.n_ser, nb::none()), lock;
    if (ser.is_none() || !nb::hasattr(ser, S.port.n_cancel_read))
        return;
    lock = nb::getattr(self, S.n_port_lock, nb::none());
    if (lock.is_none())
        return;
    lock.attr(S.n_acquire)();
    std::exception_ptr failed = failure_of([&] {
        if (truth(ser.attr(S.port.n_is_open)))
            ser.attr(S.port.n_cancel_read)();
    });
    lock.attr(S.n_release)();
    if (failed)
        std::rethrow_exception(failed);
}

// Stop every polling thread still running when the interpreter exits, before
// it finalises: a daemon thread that wakes up during finalisation is torn down
// wherever it stands, callbacks included.
void stop_all_at_exit(State &S) {
    PyObject *items = PySequence_List(S.live.ptr());
    if (!items) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t n = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            nb::handle self(PyList_GET_ITEM(items, i));
            nb::object thread = nb::getattr(self, S.n_polling_thread, nb::none());
            if (thread.is_none() || !truth(thread.attr(S.n_is_alive)()))
                continue;
            nb::getattr(self, S.n_polling_thread_event).attr(S.n_clear)();
            wake_reader(S, self);
            thread.attr(S.n_join)(JOIN_TIMEOUT_S);
        } catch (nb::python_error &e) {
            (void) e;
        }
        PyErr_Clear();
    }
    Py_DECREF(items);
}

} // namespace vkl::usb
