#pragma once
// Attribute reads and writes and method calls by name, one definition for
// every module. The name is an interned str, given as a handle or as the raw
// pointer the modules' name tables hold; results are new references and a
// failure becomes the pending Python exception rethrown.
//
// Methods are called through PyObject_VectorcallMethod with `self` in the
// argument array: no bound method object per call, and the offset flag lets
// the callee borrow the slot before `self` for its own prepending.

#include <Python.h>
#include <nanobind/nanobind.h>

namespace vkl {
namespace nb = nanobind;

// (Declared again here so this header stands on its own; defined in pyutil.cpp.)
[[noreturn]] void raise_pending();
nb::object steal_or_raise(PyObject *o);

// o.<name>
inline nb::object get_attr(nb::handle o, PyObject *name) { return steal_or_raise(PyObject_GetAttr(o.ptr(), name)); }
inline nb::object get_attr(nb::handle o, nb::handle name) { return get_attr(o, name.ptr()); }

// o.<name> = v
inline void set_attr(nb::handle o, PyObject *name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0)
        raise_pending();
}
inline void set_attr(nb::handle o, nb::handle name, nb::handle v) { set_attr(o, name.ptr(), v); }

// self.<name>(), self.<name>(a0), self.<name>(a0, a1)
inline nb::object call_method(nb::handle self, PyObject *name) {
    PyObject *args[] = {self.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline nb::object call_method(nb::handle self, PyObject *name, nb::handle a0) {
    PyObject *args[] = {self.ptr(), a0.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline nb::object call_method(nb::handle self, PyObject *name, nb::handle a0, nb::handle a1) {
    PyObject *args[] = {self.ptr(), a0.ptr(), a1.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline nb::object call_method(nb::handle self, nb::handle name) { return call_method(self, name.ptr()); }
inline nb::object call_method(nb::handle self, nb::handle name, nb::handle a0) {
    return call_method(self, name.ptr(), a0);
}
inline nb::object call_method(nb::handle self, nb::handle name, nb::handle a0, nb::handle a1) {
    return call_method(self, name.ptr(), a0, a1);
}

// self.<name>(a0, <kw>=kwval), `kwnames` the one-name tuple of the keyword.
inline nb::object call_method_kw(nb::handle self, PyObject *name, nb::handle a0, nb::handle kwnames,
                                 nb::handle kwval) {
    PyObject *args[] = {self.ptr(), a0.ptr(), kwval.ptr()};
    return steal_or_raise(
        PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}
inline nb::object call_method_kw(nb::handle self, nb::handle name, nb::handle a0, nb::handle kwnames,
                                 nb::handle kwval) {
    return call_method_kw(self, name.ptr(), a0, kwnames, kwval);
}

} // namespace vkl
