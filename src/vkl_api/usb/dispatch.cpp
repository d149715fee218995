#include "usb/dispatch.hpp"

namespace vkl::usb {

namespace {

// callbacks[address](address, payload, priority_bit): a new reference, or
// null with an exception set.
PyObject *call_registered(PyObject *callbacks, PyObject *address, PyObject *payload, PyObject *priority_bit) {
    WorkerRef cb(PyObject_GetItem(callbacks, address));
    if (!cb)
        return nullptr;
    PyObject *args[3] = {address, payload, priority_bit};
    return PyObject_Vectorcall(cb.get(), args, 3, nullptr);
}


} // namespace

// Call the registered callback under the transport's lock:
//   with self.lock: self.callbacks[address](address, payload, priority_bit)
// `payload` is a new list.  Returns 0, or -1 with an exception set.
int dispatch(State &S, PyObject *self, PyObject *address, PyObject *payload, PyObject *priority_bit) {
    WorkerRef callbacks(PyObject_GetAttr(self, S.n_callbacks.ptr()));
    if (!callbacks)
        return -1;
    int has = PySequence_Contains(callbacks.get(), address);
    if (has <= 0)
        return has;
    WorkerRef lock(PyObject_GetAttr(self, S.n_lock.ptr()));
    if (!lock)
        return -1;
    if ((PyObject *) Py_TYPE(lock.get()) == S.rlock_type.ptr()) {
        // The interpreter's own re-entrant lock: entering and leaving it are
        // its acquire and release, which no one can replace.
        WorkerRef got(PyObject_CallMethodNoArgs(lock.get(), S.n_acquire.ptr()));
        if (!got)
            return -1;
        WorkerRef result(call_registered(callbacks.get(), address, payload, priority_bit));
        PyObject *exc = PyErr_GetRaisedException();
        WorkerRef rel(PyObject_CallMethodNoArgs(lock.get(), S.n_release.ptr()));
        if (!rel) {
            Py_XDECREF(exc);
            return -1;
        }
        if (exc) {
            PyErr_SetRaisedException(exc);
            return -1;
        }
        return 0;
    }
    WorkerRef enter(PyObject_GetAttr(lock.get(), S.n_enter.ptr()));
    if (!enter)
        return -1;
    WorkerRef exit(PyObject_GetAttr(lock.get(), S.n_exit.ptr()));
    if (!exit)
        return -1;
    WorkerRef entered(PyObject_CallNoArgs(enter.get()));
    if (!entered)
        return -1;
    WorkerRef result(call_registered(callbacks.get(), address, payload, priority_bit));
    if (result) {
        WorkerRef r(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
        return r ? 0 : -1;
    }
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *tb = PyException_GetTraceback(exc);
    WorkerRef r(PyObject_CallFunctionObjArgs(exit.get(), (PyObject *) Py_TYPE(exc), exc, tb ? tb : Py_None, nullptr));
    Py_XDECREF(tb);
    if (!r) {
        Py_DECREF(exc);
        return -1;
    }
    int suppress = PyObject_IsTrue(r.get());
    if (suppress < 0) {
        Py_DECREF(exc);
        return -1;
    }
    if (suppress) {
        Py_DECREF(exc);
        return 0;
    }
    PyErr_SetRaisedException(exc);
    return -1;
}

PyObject *list_from_bytes(const uint8_t *p, Py_ssize_t n) {
    PyObject *l = PyList_New(n);
    if (!l)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(l, i, PyLong_FromLong(p[i])); // small ints: never fails
    return l;
}

} // namespace vkl::usb
