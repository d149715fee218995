/*
 * Wraps the C API's isinstance, issubclass and integer conversion so that any error the
 * interpreter leaves pending becomes a C++ exception through raise_pending, and a plain true or
 * false comes back otherwise.
 */
#include "engine/py_helpers.hpp"

#include "core/py/pyutil.hpp"

namespace vkl::engine {

bool isinstance_of(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        raise_pending();
    return r == 1;
}

bool issubclass_of(nb::handle cls, nb::handle base) {
    if (!PyType_Check(cls.ptr()))
        return false;
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0)
        raise_pending();
    return r == 1;
}

long long as_ll(nb::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred())
        raise_pending();
    return r;
}

} // namespace vkl::engine
