// The checks a one-tick call of `step` makes before and after its tick: that
// `_ensure_initialized()` would do nothing, the load's store, and the map
// returned.  (Kept apart from the tick loops: a change here leaves their
// compiled code where it was.)
#include "virtual/native_run.hpp"
#include "virtual/tick.hpp"

namespace vkl::virt {

// ---- A one-tick call's checks around its ticks ---------------------------------

// `_ensure_initialized()` would do nothing now: it is the class's own, the
// bound twin is the engine's, connected and initialised (what a lockstep
// caller of one-tick steps finds on every call but the first).  Then the
// load given to `step` (when not null) is stored as `step` stores it.
bool initialized_now(State &S, PyObject *self, PyObject *load, Found &f) {
    // The twin's view and plan found on the way serve the run that follows;
    // without them the checks are made by lookups alone.
    bool found = find_twin(S, f, self);
    if (!found) {
        f = Found{};
        if (!self_type_ok(S, Py_TYPE(self)))
            return false;
        f.sd_hold = nb::steal(instance_dict(self));
        f.sd = f.sd_hold.ptr();
        if (!f.sd || !PyDict_CheckExact(f.sd))
            return false;
        PyObject *act = f.sd_entry(S, A_ACTUATOR);
        if (!act || !engine_type_ok(S, Py_TYPE(act)))
            return false;
        f.ad_hold = nb::steal(instance_dict(act));
        f.ad = f.ad_hold.ptr();
        if (!f.ad)
            return false;
    }
    PyObject *sd = f.sd, *ad = f.ad;
    Plan *plan = found ? f.plan : nullptr;
    // The dictionaries as the last short run left them (Plan::SdFacts) and
    // as the step checks found them (the wrapper's `_initialized` True then).
    bool known = plan && plan->facts.ok && plan->facts.connected && plan->sd_seen.holds(sd) && plan->checked.ok &&
                 plan->checked.initialized && plan->checked.ad.holds(ad) && plan->sd_keys.keys_hold(sd);
    if (!known) {
        if (dict_get(sd, S.method(M_ENSURE_INIT)) || dict_get(sd, S.attr(A_CONNECTED)) != Py_True)
            return false;
        if (dict_get(ad, S.n_initialized.ptr()) != Py_True)
            return false;
    }
    f.connected = true;
    // What `self._load_value = load` does (the class defines no such
    // attribute); storing the object the entry holds already changes nothing.
    if (load) {
        PyObject *old = dict_get(sd, S.attr(A_LOAD));
        if (old != load) {
            // Dropping a number runs no code: then the run may start from
            // what was found here.
            bool quiet = !old || PyFloat_CheckExact(old) || PyLong_CheckExact(old);
            if (PyDict_SetItem(sd, S.attr(A_LOAD), load) < 0)
                raise_pending();
            if (plan && !plan->sd_seen.take_own(sd, 1))
                plan->facts.ok = false;
            if (!quiet)
                found = false;
        }
        f.load_hold = nb::borrow(load);
    }
    f.given = found;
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
