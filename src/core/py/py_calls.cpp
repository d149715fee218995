#include "core/py/py_calls.hpp"

namespace vkl {

namespace {

// What an optional attribute read gave: the value, or `dflt` when absent.
nb::object found_or(int r, PyObject *res, nb::handle dflt) {
    if (r < 0)
        raise_pending();
    return r == 0 ? nb::borrow(dflt) : nb::steal(res);
}

} // namespace

nb::object attr_or(nb::handle obj, const char *name, nb::handle dflt) {
    PyObject *res = nullptr;
    int r = PyObject_GetOptionalAttrString(obj.ptr(), name, &res);
    return found_or(r, res, dflt);
}

nb::object attr_or(nb::handle obj, nb::handle name, nb::handle dflt) {
    PyObject *res = nullptr;
    int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &res);
    return found_or(r, res, dflt);
}

bool has_attr(nb::handle obj, const char *name) {
    PyObject *res = nullptr;
    int r = PyObject_GetOptionalAttrString(obj.ptr(), name, &res);
    if (r < 0)
        raise_pending();
    Py_XDECREF(res);
    return r == 1;
}

PyObject *dict_get(PyObject *d, PyObject *key) {
    if (!d || !key)
        return nullptr;
    // The interpreter's own borrowed lookup: no reference taken and given
    // back, and only a miss looks at the thread's error state.
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred())
        PyErr_Clear();
    return v;
}

bool eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        raise_pending();
    return r == 1;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        raise_pending();
    return r == 1;
}

nb::object to_float(nb::handle v) {
    PyObject *r = PyNumber_Float(v.ptr());
    if (!r)
        raise_pending();
    return nb::steal(r);
}

nb::object to_int(nb::handle v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r)
        raise_pending();
    return nb::steal(r);
}

} // namespace vkl
