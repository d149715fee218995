// A one-tick call of `step`: its own road while things are as the last call
// left them, and otherwise the checks it makes before its tick (that
// `_ensure_initialized()` would do nothing, the load's store) and the map
// returned.  (Kept apart from the tick loops: a change here leaves their
// compiled code where it was.)
#include "virtual/native_run.hpp"
#include "virtual/stepping.hpp"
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
    if (!sd.is_valid() || !PyDict_CheckExact(sd.ptr()))
        return false;
    PyObject *act = dict_get(sd.ptr(), S.attr(A_ACTUATOR));
    if (!act || !engine_type_ok(S, Py_TYPE(act)))
        return false;
    nb::object ad = nb::steal(instance_dict(act));
    if (!ad.is_valid() || dict_get(sd.ptr(), S.method(M_ENSURE_INIT)) ||
        dict_get(sd.ptr(), S.attr(A_CONNECTED)) != Py_True || dict_get(ad.ptr(), S.n_initialized.ptr()) != Py_True)
        return false;
    // What `self._load_value = load` does (the class defines no such
    // attribute); storing the object the entry holds already changes nothing.
    if (load && dict_get(sd.ptr(), S.attr(A_LOAD)) != load && PyDict_SetItem(sd.ptr(), S.attr(A_LOAD), load) < 0)
        raise_pending();
    return true;
}

// ---- The one-tick road ----------------------------------------------------------

// A lockstep caller's call as the last one left things: the actuator's
// dictionary is as that call's tick stored it (Plan::sd_seen), so every fact
// it recorded (Plan::SdFacts) stands and is taken as it is, with the step
// checks' record (Plan::checked), the log's series (Plan::LogSeen), the items
// (Plan::ItemsSeen) and the short runs' writer (Plan::WriterSeen) as they
// were.  The objects used are still looked up, and held for the tick: a
// record tells what they are, never keeps them alive.  The tick then does
// what a short run's tick does, with the same test after the twin's step.
// Returns the map `step` returns, or an empty object when this road does not
// apply now (nothing changed then, or only the load stored as `step` stores
// it).
nb::object one_tick(State &S, PyObject *self, PyObject *load) {
    if (!self_type_ok(S, Py_TYPE(self)))
        return {};
    nb::object sd_hold = nb::steal(instance_dict(self));
    PyObject *sd = sd_hold.ptr();
    if (!sd || !PyDict_CheckExact(sd))
        return {};
    PyObject *act = dict_get(sd, S.attr(A_ACTUATOR));
    if (!act || !engine_type_ok(S, Py_TYPE(act)))
        return {};
    nb::object act_hold = nb::borrow(act);
    nb::object ad_hold = nb::steal(instance_dict(act));
    PyObject *ad = ad_hold.ptr();
    PyObject *view_obj = ad ? dict_get(ad, S.n_native_view.ptr()) : nullptr;
    if (!view_obj || Py_TYPE(view_obj) != S.view_type)
        return {};
    TwinView *v = nb::inst_ptr<TwinView>(view_obj);
    if (!v || !v->consumer_plan)
        return {};
    nb::object view_hold = nb::borrow(view_obj);
    Plan &p = *static_cast<Plan *>(v->consumer_plan.get());
    const Plan::SdFacts f = p.facts;
    PyObject *libd = PyModule_CheckExact(v->lib.ptr()) ? PyModule_GetDict(v->lib.ptr()) : nullptr;
    nb::object idd_hold;
    if (p.checked.with_idd)
        idd_hold = nb::steal(instance_dict(v->inp()->obj.ptr()));
    PyObject *idd = idd_hold.ptr();
    // The dictionaries as the last tick left them and as the step checks
    // found them: then `_ensure_initialized()` would do nothing, no stepping
    // method is shadowed, and no callback is due after this tick.
    if (!f.ok || !p.sd_seen.holds(sd) || !p.sd_keys.keys_hold(sd) || !p.rows_ok ||
        !p.checked.initialized || (p.checked.with_idd != (!p.inp_missing.empty() || v->in_opt_missing_any)) ||
        !libd || !checked_fresh(p.checked, v, act, ad, libd, idd) || f.count > (1LL << 62))
        return {};
    if (!f.callback_none && p.items_seen.n > 0 && f.divider > 0 && (f.count + 1) % f.divider == 0)
        return {};
    // The log and the items, as recorded.
    PyObject *log = dict_get(sd, S.attr(A_LOG));
    if (!log || !log_type_ok(S, Py_TYPE(log)) || !S.log_slots_contiguous)
        return {};
    nb::object log_hold = nb::borrow(log);
    PyObject **slots = (PyObject **) ((char *) log + S.log_slots_begin);
    Plan::LogSeen &seen_log = p.log_seen;
    if (!seen_log.holds(log, slots) || !p.short_writer_seen.now())
        return {};
    PyObject *ts = log_slot(S, log, kTimeStepIndex), *t0 = log_slot(S, log, kTimeStartIndex);
    if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0) || inp_port_added(p, v))
        return {};
    PyObject *items = dict_get(sd, S.attr(A_ITEMS));
    const Plan::ItemsSeen &seen_items = p.items_seen;
    if (!items || !PyList_CheckExact(items) || !seen_items.holds(items))
        return {};
    nb::object items_hold = nb::borrow(items);
    // The classes as checked (a class can be swapped from C with no
    // dictionary changed).
    PyTypeObject *self_t = Py_TYPE(self), *log_t = Py_TYPE(log);
    // Used once (see Plan::SdFacts): recorded again when the tick ends so.
    p.facts.ok = false;
    double load_value = f.load_value;
    PyObject *load_obj = f.load;
    if (load && load != f.load) {
        // What `self._load_value = load` does; the float it replaces runs no
        // code as it goes.
        if (PyDict_SetItem(sd, S.attr(A_LOAD), load) < 0)
            raise_pending();
        if (!p.sd_seen.take_own(sd, 1))
            return {};
        load_value = PyFloat_AS_DOUBLE(load);
        load_obj = load;
    }
    // The tick.
    pyact::FrameCount counting; // closed before anything of ours may run Python
    if (!counting.active() || !p.sd_seen.mark(sd))
        return {};
    uint64_t frames_before = pyact::frames;
    v->step_natively(f.setpoint, load_value, p.checked.caches);
    // Python code run by the step, or a change from C to what the tick reads:
    // the rest of the tick goes the generic way.
    if (pyact::frames != frames_before || !p.sd_seen.holds(sd) || !fields_fresh(p.checked, v, act, ad, idd) ||
        !seen_items.holds(items) || !seen_log.holds(log, slots) ||
        !S.ok_self.holds_class_of(self, self_t) || !S.ok_log.holds_class_of(log, log_t) ||
        !u64_fit(p)) {
        counting.close();
        generic_after_step(S, nb::handle(self));
        return latest_feedback(S, nb::handle(self));
    }
    // The row, through the plan's short runs' writer.
    ShortWriter &writer = p.short_writer;
    try {
        if (!writer.make_room()) {
            if (!writer.holds(seen_log.cols))
                writer.take(seen_log.cols, p.narrow);
            writer.make_room();
        }
    } catch (std::bad_alloc &) {
        counting.close();
        PyErr_NoMemory();
        raise_pending();
    }
    double tm = tick::row_time(PyFloat_AS_DOUBLE(ts), writer.rows(), PyFloat_AS_DOUBLE(t0));
    stage_row(&p, tm, writer.row());
    writer.commit();
    double values[kNumItems];
    for (int j = 0; j < seen_items.n_distinct; ++j)
        values[j] = item_value(p, seen_items.distinct[j]);
    counting.close();
    ++S.native_ticks;
    // The records brought up to the storage as the row left it.
    seen_log.generation = tel::storage_generation;
    if (!p.short_writer_seen.now() && writer.holds(seen_log.cols))
        p.short_writer_seen = {true, tel::storage_generation, tel::cursor_moves};
    // The count, the snapshot and `feedback`, stored as the generic road
    // stores them (into the dictionary as read: no lookup).
    long long count = f.count + 1;
    bool as_read = true;
    auto put = [&](StepAttr a, const nb::object &value) {
        if (PyDict_SetItem(sd, S.attr(a), value.ptr()) < 0)
            raise_pending();
        as_read = as_read && p.sd_seen.take_own(sd, 1);
    };
    nb::object cnt, snap, copy;
    cnt = steal_or_raise(PyLong_FromLongLong(count));
    put(A_COUNT, cnt);
    snap = new_snapshot(S, seen_items.distinct, values, seen_items.n_distinct);
    copy = dict_copy(snap);
    put(A_LATEST, snap);
    put(A_FEEDBACK, copy);
    // (Anything else stored meanwhile, by code run as a value it replaced
    // went: the map returned is read back.)
    if (!as_read || !p.sd_seen.holds(sd))
        return latest_feedback(S, nb::handle(self));
    p.facts = {true, f.callback_none, f.setpoint, f.divider, count, load_obj, load_value};
    return steal_or_raise(PyDict_Copy(snap.ptr()));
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
