// Attribute reads that skip the class half of the lookup when it is known.
//
// For an object whose class reads attributes the ordinary way
// (PyObject_GenericGetAttr), what the class contributes to `obj.name` - a data
// descriptor, nothing at all, or something else - depends only on the class
// and its bases, and is fixed while the class is as it was seen (a
// seen::Seen of the class: its type watcher reports any change to it or a
// base).  A CachedAttr remembers it for one name and the last class seen, so a read
// is then a descriptor call or an instance-dictionary lookup.  Anything else
// (another class, another kind of class attribute, a missing attribute) goes
// through PyObject_GetAttr, so the result and the errors are always those of
// the ordinary read.
#pragma once

#include "core/native/seen.hpp"
#include "core/py/pyutil.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vkl {

class CachedAttr {
public:
    CachedAttr() = default;
    CachedAttr(const CachedAttr &) = delete;
    CachedAttr &operator=(const CachedAttr &) = delete;

    // New reference, or nullptr with an exception set.
    PyObject *get(PyObject *obj, PyObject *name) {
        pure_ = false;
        PyTypeObject *t = Py_TYPE(obj);
        if (t->tp_getattro != PyObject_GenericGetAttr)
            return PyObject_GetAttr(obj, name);
        if (!seen_.holds((PyObject *) t))
            learn(t, name);
        switch (kind_) {
        case Kind::Data: {
            PyObject *d = Py_NewRef(descr_); // the getter may change the class
            PyObject *r = Py_TYPE(d)->tp_descr_get(d, obj, (PyObject *) t);
            Py_DECREF(d);
            return r;
        }
        case Kind::InstanceOnly: {
            PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
            if (!dict) {
                PyErr_Clear();
                break;
            }
            PyObject *r = nullptr;
            int found = PyDict_CheckExact(dict) ? PyDict_GetItemRef(dict, name, &r) : -2;
            Py_DECREF(dict);
            if (found > 0) {
                pure_ = true;
                return r;
            }
            if (found == -1)
                return nullptr;
            break;
        }
        case Kind::Other: break;
        }
        return PyObject_GetAttr(obj, name);
    }

    ~CachedAttr() { Py_XDECREF(descr_); }

    // The value when it is an entry of the object's instance dictionary that
    // the class does not shadow, read without running any code; otherwise
    // nullptr, having done nothing (no exception set).
    PyObject *peek(PyObject *obj, PyObject *name) {
        PyTypeObject *t = Py_TYPE(obj);
        if (t->tp_getattro != PyObject_GenericGetAttr)
            return nullptr;
        if (!seen_.holds((PyObject *) t))
            learn(t, name);
        if (kind_ != Kind::InstanceOnly)
            return nullptr;
        PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
        if (!dict) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject *r = nullptr;
        if (!PyDict_CheckExact(dict) || PyDict_GetItemRef(dict, name, &r) <= 0) {
            PyErr_Clear();
            r = nullptr;
        }
        Py_DECREF(dict);
        return r;
    }

    // The last get() was an instance-dictionary read and nothing else: no
    // code of any class ran, so reading again gives the same object for as
    // long as no other code runs.
    bool last_pure() const { return pure_; }

private:
    enum class Kind { Other, Data, InstanceOnly };

    void learn(PyTypeObject *t, PyObject *name) {
        kind_ = Kind::Other;
        Py_CLEAR(descr_);
        // Watched before the lookup, so that a change made meanwhile is one
        // more change; a class that cannot be watched is read the ordinary
        // way every time.
        if (!seen_.mark((PyObject *) t))
            return;
        PyObject *d = seen::class_lookup(t, name); // new reference
        if (!d) {
            kind_ = (PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0) ? Kind::InstanceOnly
                                                                                               : Kind::Other;
        } else if (Py_TYPE(d)->tp_descr_get && Py_TYPE(d)->tp_descr_set) {
            kind_ = Kind::Data;
            descr_ = d;
            return;
        }
        Py_XDECREF(d);
    }

    seen::Seen seen_;
    Kind kind_ = Kind::Other;
    PyObject *descr_ = nullptr;
    bool pure_ = false;
};

} // namespace vkl
