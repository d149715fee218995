#pragma once
// Attribute reads and writes and method calls by name, one definition for
// every module. The name is an interned str, given as a handle or as the raw
// pointer the modules' name tables hold; results are new references and a
// failure becomes the pending Python exception rethrown.
//
// Methods are called through PyObject_VectorcallMethod with `self` in the
// argument array: no bound method object per call, and the offset flag lets
// the callee borrow the slot before `self` for its own prepending.

#include "core/py/args.hpp"

#include <nanobind/nanobind.h>

namespace vkl {
namespace nb = nanobind;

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

// ---- attribute and number helpers ------------------------------------------
// getattr(obj, name, dflt) where only AttributeError means absent.
nb::object attr_or(nb::handle obj, const char *name, nb::handle dflt);
inline nb::object attr_or_none(nb::handle obj, const char *name) { return attr_or(obj, name, nb::none()); }
// The same by a name given as a str: any str is an attribute name to Python
// (a module answers AttributeError for one with a lone surrogate), so it is
// passed as is, never through C text.
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle dflt);
inline nb::object attr_or_none(nb::handle obj, nb::handle name) { return attr_or(obj, name, nb::none()); }
// hasattr(obj, name) where only AttributeError means absent.
bool has_attr(nb::handle obj, const char *name);
// Borrowed item of a dictionary, nullptr when absent or on a null argument
// (lookup errors cleared).
PyObject *dict_get(PyObject *d, PyObject *key);
// The object's instance dictionary (new reference), nullptr when it has none.
inline PyObject *instance_dict(PyObject *o) {
    PyObject *d = PyObject_GenericGetDict(o, nullptr);
    if (!d)
        PyErr_Clear();
    return d;
}
inline PyObject *instance_dict(nb::handle o) { return instance_dict(o.ptr()); }
// a == b and `item in container` with the interpreter's rules (the one
// equality helper: a comparison that raises propagates).
bool eq(nb::handle a, nb::handle b);
bool contains(nb::handle container, nb::handle item);
// A Python `for` over an iterable:  for (nb::handle item : iterate(x)) ...
// iter(x) is taken when the loop starts, __next__ is called once for each item
// and once at the end (nanobind's own iterator asks an ended iterator a second
// time, which one that does not stay ended would answer), and an error of the
// iteration is raised.  The item is held until the next one is fetched.
// nb::list, nb::dict and nb::tuple range-fors walk the storage and hand out
// borrowed entries, so they suit only containers of our own that nothing
// changes while the body runs.
class iterate {
public:
    explicit iterate(nb::handle iterable) : it_(nb::iter(iterable)) {}
    struct end_mark {};
    class cursor {
    public:
        explicit cursor(nb::handle it) : it_(it) { next(); }
        nb::handle operator*() const { return item_; }
        cursor &operator++() {
            next();
            return *this;
        }
        bool operator!=(end_mark) const { return item_.is_valid(); }

    private:
        void next() {
            item_ = nb::steal(PyIter_Next(it_.ptr()));
            if (!item_.is_valid() && PyErr_Occurred())
                raise_pending();
        }
        nb::handle it_;
        nb::object item_;
    };
    cursor begin() const { return cursor(it_); }
    end_mark end() const { return {}; }

private:
    nb::object it_;
};
// float(v) and int(v) with the interpreter's conversions.
nb::object to_float(nb::handle v);
nb::object to_int(nb::handle v);

} // namespace vkl
