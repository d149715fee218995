// The checks a one-tick call of `step` makes before and after its tick: that
// `_ensure_initialized()` would do nothing, the load's store, and the map
// returned.  (Kept apart from the tick loops: a change here leaves their
// compiled code where it was.)
#include "virtual/native_records.hpp"
#include "virtual/tick.hpp"

namespace vkl::virt {

// ---- A one-tick call's checks around its ticks ---------------------------------

// `_ensure_initialized()` would do nothing now: it is the class's own, the
// bound twin is the engine's, connected and initialised (what a lockstep
// caller of one-tick steps finds on every call but the first).  Then the
// load given to `step` (when not null) is stored as `step` stores it.
bool initialized_now(State &S, PyObject *self, PyObject *load) {
    if (!self_type_ok(S, Py_TYPE(self)))
        return false;
    nb::object sd = nb::steal(instance_dict(self));
    if (!sd.is_valid()) {
        PyErr_Clear();
        return false;
    }
    PyObject *d = sd.ptr();
    if (dict_get(d, S.method(M_ENSURE_INIT)) || dict_get(d, S.attr(A_CONNECTED)) != Py_True)
        return false;
    PyObject *act = dict_get(d, S.attr(A_ACTUATOR));
    if (!act || !engine_type_ok(S, Py_TYPE(act)))
        return false;
    nb::object ad = nb::steal(instance_dict(act));
    if (!ad.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (dict_get(ad.ptr(), S.n_initialized.ptr()) != Py_True)
        return false;
    // What `self._load_value = load` does (the class defines no such
    // attribute); storing the object the entry holds already changes nothing.
    if (load && dict_get(d, S.attr(A_LOAD)) != load && PyDict_SetItem(d, S.attr(A_LOAD), load) < 0)
        raise_pending();
    return true;
}

nb::object latest_feedback(State &S, nb::handle self) {
    // The class defines none of the stepping attributes (self_type_ok), so
    // the attribute is the dictionary's entry.
    if (self_type_ok(S, Py_TYPE(self.ptr()))) {
        nb::object sd = nb::steal(instance_dict(self.ptr()));
        if (!sd.is_valid())
            PyErr_Clear();
        else if (PyObject *latest = dict_get(sd.ptr(), S.attr(A_LATEST)); latest && PyDict_CheckExact(latest))
            return steal_or_raise(PyDict_Copy(latest));
    }
    return dict_copy(get_attr(self, S.attr(A_LATEST)));
}

} // namespace vkl::virt
