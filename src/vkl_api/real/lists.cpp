/*
 * Builds and extends Python lists of byte values, turning every failed CPython call into a raised
 * exception so callers never see a null result.
 */
#include "real/lists.hpp"

namespace vkl::real {

nb::list byte_list(const uint8_t *p, size_t n) {
    PyObject *l = PyList_New((Py_ssize_t) n);
    if (!l)
        raise_pending();
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(l, (Py_ssize_t) i, PyLong_FromLong(p[i])); // byte values are cached ints
    return nb::steal<nb::list>(l);
}

void append(nb::list &l, nb::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0)
        raise_pending();
}

void append_byte(nb::list &l, long v) {
    PyObject *o = PyLong_FromLong(v);
    if (!o)
        raise_pending();
    int r = PyList_Append(l.ptr(), o);
    // PyList_Append takes its own reference, so the local one is dropped before the result is
    // checked, whether or not the append succeeded.
    Py_DECREF(o);
    if (r < 0)
        raise_pending();
}

void append_bytes(nb::list &l, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        append_byte(l, p[i]);
}

} // namespace vkl::real
