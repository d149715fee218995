// The attribute and call helpers the actuator's code reads and calls through.
#pragma once

#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>

namespace vkl::real {
namespace nb = nanobind;

// PyObject_GetAttr returns a new reference, which steal_or_raise takes over; a null result comes
// with the Python error already set.
inline nb::object get(nb::handle o, nb::handle name) { return steal_or_raise(PyObject_GetAttr(o.ptr(), name.ptr())); }

inline void set(nb::handle o, nb::handle name, nb::handle value) {
    // A negative result means the interpreter has set an exception, which raise_pending passes on.
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0)
        raise_pending();
}

inline nb::object call_method(nb::handle self, nb::handle name) {
    PyObject *args[] = {self.ptr()};
    // The count includes self in args[0], and the offset flag lets the call reuse that slot rather
    // than copy the array.
    return steal_or_raise(PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline nb::object call_method(nb::handle self, nb::handle name, nb::handle a0) {
    PyObject *args[] = {self.ptr(), a0.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline nb::object call_method(nb::handle self, nb::handle name, nb::handle a0, nb::handle a1) {
    PyObject *args[] = {self.ptr(), a0.ptr(), a1.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// self.name(a0, <kw>=kwval) with a one-name kwnames tuple.
inline nb::object call_method_kw(nb::handle self, nb::handle name, nb::handle a0, nb::handle kwnames,
                                 nb::handle kwval) {
    PyObject *args[] = {self.ptr(), a0.ptr(), kwval.ptr()};
    // The keyword value sits after the positionals and is left out of the count; kwnames, a tuple
    // of one name, marks it as a keyword.
    return steal_or_raise(PyObject_VectorcallMethod(name.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

} // namespace vkl::real
