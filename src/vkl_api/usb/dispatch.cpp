#include "usb/dispatch.hpp"

namespace vkl::usb {

namespace {

// callbacks[address](address, payload, priority_bit): a new reference, or
// null with an exception set.
PyObject *call_registered(PyObject *callbacks, PyObject *address, PyObject *payload, PyObject *priority_bit) {
    nb::object cb = nb::steal(PyObject_GetItem(callbacks, address));
    if (!cb)
        return nullptr;
    PyObject *args[3] = {address, payload, priority_bit};
    return PyObject_Vectorcall(cb.ptr(), args, 3, nullptr);
}


} // namespace

// Call the registered callback under the transport's lock:
//   with self.lock: self.callbacks[address](address, payload, priority_bit)
// `payload` is a new list.  Returns 0, or -1 with an exception set.
int dispatch(State &S, PyObject *self, PyObject *address, PyObject *payload, PyObject *priority_bit) {
    nb::object callbacks = nb::steal(PyObject_GetAttr(self, S.n_callbacks.ptr()));
    if (!callbacks)
        return -1;
    int has = PySequence_Contains(callbacks.ptr(), address);
    if (has <= 0)
        return has;
    nb::object lock = nb::steal(PyObject_GetAttr(self, S.n_lock.ptr()));
    if (!lock)
        return -1;
    if ((PyObject *) Py_TYPE(lock.ptr()) == S.rlock_type.ptr()) {
        // The interpreter's own re-entrant lock: entering and leaving it are
        // its acquire and release, which no one can replace.
        nb::object got = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), S.n_acquire.ptr()));
        if (!got)
            return -1;
        nb::object result = nb::steal(call_registered(callbacks.ptr(), address, payload, priority_bit));
        PyObject *exc = PyErr_GetRaisedException();
        nb::object rel = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), S.n_release.ptr()));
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
    nb::object enter = nb::steal(PyObject_GetAttr(lock.ptr(), S.n_enter.ptr()));
    if (!enter)
        return -1;
    nb::object exit = nb::steal(PyObject_GetAttr(lock.ptr(), S.n_exit.ptr()));
    if (!exit)
        return -1;
    nb::object entered = nb::steal(PyObject_CallNoArgs(enter.ptr()));
    if (!entered)
        return -1;
    nb::object result = nb::steal(call_registered(callbacks.ptr(), address, payload, priority_bit));
    if (result) {
        nb::object r = nb::steal(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));
        return r ? 0 : -1;
    }
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *tb = PyException_GetTraceback(exc);
    nb::object r = nb::steal(PyObject_CallFunctionObjArgs(exit.ptr(), (PyObject *) Py_TYPE(exc), exc, tb ? tb : Py_None, nullptr));
    Py_XDECREF(tb);
    if (!r) {
        Py_DECREF(exc);
        return -1;
    }
    int suppress = PyObject_IsTrue(r.ptr());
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
