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

namespace {

// What a one-tick call works on, looked up as the call goes (borrowed: each
// is held by one of the call's holds while the tick runs).
struct Looked {
    PyObject *self = nullptr, *sd = nullptr; // the actuator and its dictionary
    PyObject *act = nullptr, *ad = nullptr;  // the twin and its dictionary
    TwinView *v = nullptr;
    PyObject *libd = nullptr; // the bindings module's dictionary (nullptr: not a module)
    PyObject *idd = nullptr;  // inp's own dictionary, when the checks' record watches it
    PyObject *log = nullptr;
    PyObject **slots = nullptr; // the log's slots (one run of words)
    PyObject *items = nullptr;
};

// The view on the twin's dictionary entry, when it is one of ours with a plan
// made for it.
inline TwinView *planned_view(State &S, PyObject *view_obj) {
    if (!view_obj || Py_TYPE(view_obj) != S.view_type)
        return nullptr;
    TwinView *v = nb::inst_ptr<TwinView>(view_obj);
    return v && v->consumer_plan ? v : nullptr;
}

// The dictionaries as the last tick left them and as the step checks found
// them: then `_ensure_initialized()` would do nothing, no stepping method is
// shadowed, and the last call's facts stand (its count, one more, fits).
inline bool records_stand(const Plan &p, const Plan::SdFacts &f, const Looked &o) {
    return f.ok && p.sd_seen.holds(o.sd) && p.sd_keys.keys_hold(o.sd) && p.rows_ok && p.checked.initialized &&
           p.checked.with_idd == (!p.inp_missing.empty() || o.v->in_opt_missing_any) && o.libd &&
           checked_fresh(p.checked, o.v, o.act, o.ad, o.libd, o.idd) && f.count <= (1LL << 62);
}

// A callback is due after this tick (it is left to the generic road).
inline bool feedback_due(const Plan &p, const Plan::SdFacts &f) {
    return !f.callback_none && p.items_seen.n > 0 && f.divider > 0 && (f.count + 1) % f.divider == 0;
}

// The log is of the checked class, with its slots one run of words.
inline bool log_class_fits(State &S, PyObject *log) {
    return log && log_type_ok(S, Py_TYPE(log)) && S.log_slots_contiguous;
}

// The time step and start are exact floats, and no optional input port has
// appeared on `inp`.
inline bool times_and_ports_fit(Plan &p, TwinView *v, PyObject *ts, PyObject *t0) {
    return ts && t0 && PyFloat_CheckExact(ts) && PyFloat_CheckExact(t0) && !inp_port_added(p, v);
}

// After the twin's step: no Python code ran during it and nothing the tick
// reads was changed from C (the actuator's dictionary, the fields' records,
// the items, the log's series, the classes as checked), and the row's UInt64
// fields fit.
inline bool step_left_alone(State &S, Plan &p, const Looked &o, uint64_t frames_before, PyTypeObject *self_t,
                            PyTypeObject *log_t) {
    return pyact::frames == frames_before && p.sd_seen.holds(o.sd) && fields_fresh(p.checked, o.v, o.act, o.ad, o.idd) &&
           p.items_seen.holds(o.items) && p.log_seen.holds(o.log, o.slots) && S.ok_self.holds_class_of(o.self, self_t) &&
           S.ok_log.holds_class_of(o.log, log_t) && u64_fit(p);
}

// The tick's row, through the plan's short runs' writer (attached to the
// recorded columns when it no longer holds them).
inline void append_row(Plan &p, pyact::FrameCount &counting, PyObject *ts, PyObject *t0) {
    ShortWriter &writer = p.short_writer;
    try {
        if (!writer.make_room()) {
            if (!writer.holds(p.log_seen.cols))
                writer.take(p.log_seen.cols, p.narrow);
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
}

} // namespace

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
    Looked o;
    o.self = self;
    // The objects stepped, each held for the tick.
    if (!self_type_ok(S, Py_TYPE(self)))
        return {};
    nb::object sd_hold = nb::steal(instance_dict(self));
    o.sd = sd_hold.ptr();
    if (!o.sd || !PyDict_CheckExact(o.sd))
        return {};
    o.act = dict_get(o.sd, S.attr(A_ACTUATOR));
    if (!o.act || !engine_type_ok(S, Py_TYPE(o.act)))
        return {};
    nb::object act_hold = nb::borrow(o.act);
    nb::object ad_hold = nb::steal(instance_dict(o.act));
    o.ad = ad_hold.ptr();
    PyObject *view_obj = o.ad ? dict_get(o.ad, S.n_native_view.ptr()) : nullptr;
    o.v = planned_view(S, view_obj);
    if (!o.v)
        return {};
    nb::object view_hold = nb::borrow(view_obj);
    Plan &p = *static_cast<Plan *>(o.v->consumer_plan.get());
    const Plan::SdFacts f = p.facts;
    o.libd = PyModule_CheckExact(o.v->lib.ptr()) ? PyModule_GetDict(o.v->lib.ptr()) : nullptr;
    nb::object idd_hold;
    if (p.checked.with_idd)
        idd_hold = nb::steal(instance_dict(o.v->inp()->obj.ptr()));
    o.idd = idd_hold.ptr();
    // The records of the last call.
    if (!records_stand(p, f, o) || feedback_due(p, f))
        return {};
    // The log and the items, as recorded.
    o.log = dict_get(o.sd, S.attr(A_LOG));
    if (!log_class_fits(S, o.log))
        return {};
    nb::object log_hold = nb::borrow(o.log);
    o.slots = (PyObject **) ((char *) o.log + S.log_slots_begin);
    Plan::LogSeen &seen_log = p.log_seen;
    if (!seen_log.holds(o.log, o.slots) || !p.short_writer_seen.now())
        return {};
    PyObject *ts = log_slot(S, o.log, kTimeStepIndex), *t0 = log_slot(S, o.log, kTimeStartIndex);
    if (!times_and_ports_fit(p, o.v, ts, t0))
        return {};
    o.items = dict_get(o.sd, S.attr(A_ITEMS));
    const Plan::ItemsSeen &seen_items = p.items_seen;
    if (!o.items || !PyList_CheckExact(o.items) || !seen_items.holds(o.items))
        return {};
    nb::object items_hold = nb::borrow(o.items);
    // The classes as checked (a class can be swapped from C with no
    // dictionary changed).
    PyTypeObject *self_t = Py_TYPE(self), *log_t = Py_TYPE(o.log);
    // Used once (see Plan::SdFacts): recorded again when the tick ends so.
    p.facts.ok = false;
    double load_value = f.load_value;
    PyObject *load_obj = f.load;
    if (load && load != f.load) {
        // What `self._load_value = load` does; the float it replaces runs no
        // code as it goes.
        if (PyDict_SetItem(o.sd, S.attr(A_LOAD), load) < 0)
            raise_pending();
        if (!p.sd_seen.take_own(o.sd, 1))
            return {};
        load_value = PyFloat_AS_DOUBLE(load);
        load_obj = load;
    }
    // The tick.
    pyact::FrameCount counting; // closed before anything of ours may run Python
    if (!counting.active() || !p.sd_seen.mark(o.sd))
        return {};
    uint64_t frames_before = pyact::frames;
    o.v->step_natively(f.setpoint, load_value, p.checked.caches);
    // Python code run by the step, or a change from C to what the tick reads:
    // the rest of the tick goes the generic way.
    if (!step_left_alone(S, p, o, frames_before, self_t, log_t)) {
        counting.close();
        generic_after_step(S, nb::handle(self));
        return latest_feedback(S, nb::handle(self));
    }
    append_row(p, counting, ts, t0);
    double values[kNumItems];
    for (int j = 0; j < seen_items.n_distinct; ++j)
        values[j] = item_value(p, seen_items.distinct[j]);
    counting.close();
    ++S.native_ticks;
    // The records brought up to the storage as the row left it.
    seen_log.generation = tel::storage_generation;
    if (!p.short_writer_seen.now() && p.short_writer.holds(seen_log.cols))
        p.short_writer_seen = {true, tel::storage_generation, tel::cursor_moves};
    // The count, the snapshot and `feedback`, stored as the generic road
    // stores them (into the dictionary as read: no lookup).
    long long count = f.count + 1;
    bool as_read = true;
    auto put = [&](StepAttr a, const nb::object &value) {
        if (PyDict_SetItem(o.sd, S.attr(a), value.ptr()) < 0)
            raise_pending();
        as_read = as_read && p.sd_seen.take_own(o.sd, 1);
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
    if (!as_read || !p.sd_seen.holds(o.sd))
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
