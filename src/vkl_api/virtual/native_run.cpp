// The steps of a native run around its ticks: the full checks (the objects
// stepped, then their state), the watch of the dictionaries it reads,
// bringing the Python-visible state up to date, and the end of the run.
#include "virtual/native_run.hpp"

#include "core/native/member_hashes.hpp"
#include "virtual/stepping.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vkl::virt {
namespace {

// Bring the Python-visible state up to the last finished tick: the tick
// count, the snapshot and `feedback` (its copy), each a new object stored as
// the generic road stores it.  A value that is no longer the one this run
// left there was set by code that ran during a twin's step, after that tick:
// it stands, as it would on the generic road.
void materialize(State &S, Run &run) {
    run.dirty = false;
    run.sd_as_read = run.sd_as_read && run.plan->sd_seen.holds(run.sd);
    const StepAttr keys[3] = {A_COUNT, A_LATEST, A_FEEDBACK};
    // (With the dictionary as the run read it, and each change since one of
    // these stores, the entries need no lookup.)
    auto put = [&](int k, nb::object v) {
        if (!run.sd_as_read && run.sd_entry(S, keys[k]) != run.held.last_left[k].ptr())
            return;
        if (PyDict_SetItem(run.sd, S.attr(keys[k]), v.ptr()) < 0)
            raise_pending();
        run.held.last_left[k] = std::move(v);
        run.sd_as_read = run.sd_as_read && run.plan->sd_seen.take_own(run.sd, 1);
    };
    put(0, steal_or_raise(PyLong_FromLongLong(run.count)));
    nb::object snap = new_snapshot(S, run.distinct, run.values, run.n_distinct);
    nb::object copy = dict_copy(snap);
    put(1, std::move(snap));
    put(2, std::move(copy));
}

} // namespace

nb::object new_snapshot(State &S, const int *distinct, const double *values, int n) {
    // The members' hashes (their __hash__ is Python code, run only when the
    // members' class changed since they were taken).
    bool known = n > 0 && S.item_hashes.current(S.items, kNumItems);
    nb::object snap = steal_or_raise(PyDict_New());
    for (int j = 0; j < n; ++j) {
        int k = distinct[j];
        nb::object value = kItems[k].kind == ItemKind::NaN ? S.nan : steal_or_raise(PyFloat_FromDouble(values[j]));
        PyObject *key = S.items[k].ptr();
        int r = known ? dict_set_known_hash(snap.ptr(), key, value.ptr(), S.item_hashes.hash(k))
                      : PyDict_SetItem(snap.ptr(), key, value.ptr());
        if (r < 0)
            raise_pending();
    }
    return snap;
}

// Python code is about to run inside a twin's step: it sees the state of the
// last finished tick.  (A failure here leaves the state for the end of the
// run to bring up to date, and raises there.)
void materialize_before_python(void *ctx) {
    auto &run = *(Run *) ctx;
    if (!run.dirty)
        return;
    std::exception_ptr failed = failure_of([&] { materialize(*run.st, run); });
    if (!failed)
        return;
    run.dirty = true;
    nb::object err = python_error_value(failed);
    failed = nullptr;
    if (err.is_valid())
        discard_as_unraisable(std::move(err), "bringing the simulated actuator's state up to date");
    else
        PyErr_Clear();
}

namespace {

// The twin's view and plan from the actuator's dictionary: self, sd, act and
// ad (and their holds) set; false when the twin is not the engine's or has no
// view that fits (nothing is changed then).
bool find_twin(State &S, Found &found, PyObject *self) {
    found.self = self;
    if (!self_type_ok(S, Py_TYPE(self)))
        return false;
    found.sd_hold = nb::steal(instance_dict(self));
    PyObject *sd = found.sd_hold.ptr();
    if (!sd || !PyDict_CheckExact(sd))
        return false;
    found.sd = sd;
    PyObject *act = found.sd_entry(S, A_ACTUATOR);
    if (!act || !engine_type_ok(S, Py_TYPE(act)))
        return false;
    found.act = act;
    found.act_hold = nb::borrow(act);
    found.ad_hold = nb::steal(instance_dict(act));
    PyObject *ad = found.ad_hold.ptr();
    if (!ad)
        return false;
    found.ad = ad;
    PyObject *view_obj = dict_get(ad, S.n_native_view.ptr());
    if (!view_obj || Py_TYPE(view_obj) != S.view_type)
        return false;
    TwinView *v = nb::inst_ptr<TwinView>(view_obj);
    if (!v)
        return false; // validity is checked before every tick, the first included
    found.view_obj = view_obj;
    found.v = v;
    found.view_hold = nb::borrow(view_obj); // the view (its structures, its plan) outlives the run
    found.plan = plan_for(view_obj, v);
    return true;
}

} // namespace

// The full checks before a run: everything a native tick relies on (see
// native_run.hpp), found as it was written for.  False when the native road
// does not apply now; nothing has been changed then but an empty series
// given the kind of the values about to come.  First the objects stepped:
bool find_objects(State &S, Found &found, PyObject *self) {
    if (!find_twin(S, found, self))
        return false;
    PyObject *sd = found.sd, *ad = found.ad;
    Plan *plan = found.plan;
    // No `step` on the wrapper's instance: it had none when the step checks
    // last passed, if its dictionary is unchanged since.
    if (!(plan->checked.ok && plan->checked.ad.holds(ad)) && dict_get(ad, S.n_step.ptr()))
        return false;
    if (!plan->rows_ok)
        return false;
    // No stepping method on the instance: looked up only after a key was
    // added to its dictionary since it was last found so (marked before the
    // lookups, which run no code).
    if (!plan->sd_keys.keys_hold(sd)) {
        plan->sd_keys.mark_instance_dict(self, sd);
        if (!no_method_shadowed(S, sd)) {
            plan->sd_keys.forget();
            return false;
        }
    }
    PyObject *log = found.sd_entry(S, A_LOG);
    if (!log || !log_type_ok(S, Py_TYPE(log)))
        return false;
    found.log_hold = nb::borrow(log);
    found.log = log;
    return true;
}

namespace {

// The log's columns are attached to no writer but the plan's short runs'
// (holding them all), the call's own (likewise) or a parked one or another
// plan's short runs', which are made to let them go.  A column attached
// otherwise is in a run in progress further up (a twin calling back).
bool columns_free(State &S, Run &run) {
    if (tel::attached_columns == 0)
        return true;
    Plan::WriterSeen &writer_seen = run.plan->short_writer_seen;
    if (run.record.log_as_seen && writer_seen.now()) {
        run.short_writer_holds = true;
        return true;
    }
    if (run.plan->short_writer.holds(run.record.cols)) {
        run.short_writer_holds = true;
        if (run.record.log_as_seen)
            writer_seen = {true, tel::storage_generation, tel::cursor_moves};
        return true;
    }
    CallWriter *own = run.writer ? run.writer->get() : nullptr;
    bool attached = false;
    for (int c = 0; c < kNumSeries; ++c)
        attached |= run.record.cols[c]->attached();
    if (!attached || (own && own->holds_all(run.record.cols, run.plan->narrow)))
        return true;
    if (own)
        own->release();
    if (S.parked)
        S.parked->release();
    ShortWriter::release_holders(run.record.cols);
    for (int c = 0; c < kNumSeries; ++c)
        if (run.record.cols[c]->attached())
            return false;
    return true;
}

} // namespace

// ... then their state.
bool full_checks(State &S, Run &run) {
    PyObject *self = run.self, *sd = run.sd, *log = run.log;
    Plan *plan = run.plan;
    TwinView *v = run.v;
    // The actuator's and the log's classes as checked (a class can be
    // swapped from C, `obj.__class__ = Sub`, with no dictionary changed).
    run.borrowed.self_t = Py_TYPE(self);
    run.borrowed.log_t = Py_TYPE(log);
    run.borrowed.slot_run = S.log_slots_contiguous ? (PyObject **) ((char *) log + S.log_slots_begin) : nullptr;
    const Plan::LogSeen &seen_log = plan->log_seen;
    if (run.borrowed.slot_run && seen_log.holds(log, run.borrowed.slot_run)) {
        run.record.cols = seen_log.cols;
        run.record.slots0 = seen_log.slots;
        run.record.log_as_seen = true;
    } else {
        run.held.series.emplace();
        for (int i = 0; i < kNumSeries; ++i) {
            PyObject *o = log_slot(S, log, i);
            if (!o || !is_series(o) || !((SeriesObject *) o)->col)
                return false;
            auto *so = (SeriesObject *) o;
            if (so->kind != plan->kind[i]) {
                // An empty series takes the kind of the values about to come.
                if (so->col->size() != 0 || so->col->attached())
                    return false;
                series_set_kind(so, plan->kind[i]);
            }
            (*run.held.series)[i] = nb::borrow(o);
            run.record.cols_own[i] = so->col;
        }
        run.held.have_keep = true;
    }
    if (run.borrowed.slot_run && !run.record.log_as_seen)
        std::memcpy(run.record.slots_own, run.borrowed.slot_run, sizeof run.record.slots_own);
    PyObject *ts = log_slot(S, log, kTimeStepIndex), *t0 = log_slot(S, log, kTimeStartIndex);
    if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0))
        return false;
    run.held.time[0] = nb::borrow(ts);
    run.held.time[1] = nb::borrow(t0);
    run.time_step = PyFloat_AS_DOUBLE(ts);
    run.time_start = PyFloat_AS_DOUBLE(t0);
    if (inp_port_added(*plan, v))
        return false;
    // What the last short run on this dictionary left there and nothing has
    // changed since (see Plan::SdFacts): taken as it is, not looked up.  Used
    // once; a short run that ends with the dictionary as it left it records
    // them again.
    const Plan::SdFacts facts = plan->facts;
    const bool known = facts.ok && plan->sd_seen.holds(sd);
    plan->facts.ok = false;
    if (!run.read_inputs(known ? &facts : nullptr))
        return false;
    PyObject *cnt = run.sd_entry(S, A_COUNT);
    if (!cnt || !PyLong_CheckExact(cnt))
        return false;
    int overflow = 0;
    run.count = PyLong_AsLongLongAndOverflow(cnt, &overflow);
    if (overflow || (run.count == -1 && PyErr_Occurred()) || run.count > (1LL << 62)) {
        PyErr_Clear();
        return false;
    }
    run.held.last_left[0] = nb::borrow(cnt);
    run.held.last_left[1] = nb::borrow(run.sd_entry(S, A_LATEST));
    run.held.last_left[2] = nb::borrow(run.sd_entry(S, A_FEEDBACK));
    PyObject *items = run.sd_entry(S, A_ITEMS);
    if (!items || !PyList_CheckExact(items))
        return false;
    Plan::ItemsSeen &seen_items = plan->items_seen;
    PyObject **members = ((PyListObject *) items)->ob_item;
    if (seen_items.holds(items)) {
        run.n_distinct = seen_items.n_distinct;
        std::copy(seen_items.distinct, seen_items.distinct + run.n_distinct, run.distinct);
    } else {
        bool taken[kNumItems] = {};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            PyObject *it = PyList_GET_ITEM(items, i);
            int k = -1;
            for (int m = 0; m < kNumItems; ++m)
                if (S.items[m].ptr() == it) {
                    k = m;
                    break;
                }
            if (k < 0 || !plan->items[k].ok)
                return false;
            if (!taken[k]) {
                taken[k] = true;
                run.distinct[run.n_distinct++] = k;
            }
        }
        if (PyList_GET_SIZE(items) <= (Py_ssize_t) std::size(seen_items.members)) {
            seen_items.n = PyList_GET_SIZE(items);
            std::copy(members, members + seen_items.n, seen_items.members);
            seen_items.n_distinct = run.n_distinct;
            std::copy(run.distinct, run.distinct + run.n_distinct, seen_items.distinct);
        }
    }
    run.borrowed.items = items;
    run.held.items = nb::borrow(items);
    // A list of a few items (the usual case) is copied without an allocation:
    // a one-tick run would pay for it as much as for its tick.
    run.n_items = PyList_GET_SIZE(items);
    PyObject **now = ((PyListObject *) items)->ob_item;
    if (run.n_items > (Py_ssize_t) std::size(run.item_buf)) {
        run.item_big.assign(now, now + run.n_items);
        run.item_copy = run.item_big.data();
    } else if (run.n_items > 0) {
        std::copy(now, now + run.n_items, run.item_buf);
    }
    if (known) {
        run.callback_none = facts.callback_none;
        run.div = facts.divider;
    } else {
        PyObject *cb = run.sd_entry(S, A_CALLBACK);
        PyObject *divo = run.sd_entry(S, A_DIVIDER);
        if (!cb || !divo || !PyLong_CheckExact(divo) || !run.sd_entry(S, A_ADDRESS))
            return false;
        run.div = PyLong_AsLongLongAndOverflow(divo, &overflow);
        if (overflow || (run.div == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        run.callback_none = cb == Py_None;
    }
    run.connected = known || run.sd_entry(S, A_CONNECTED) == Py_True;
    std::fill(run.values, run.values + run.n_distinct, 0.0);
    run.may_emit = !run.callback_none && run.n_items > 0 && run.div > 0;
    return columns_free(S, run);
}

// Changes made from C (no Python frame) to the dictionaries read are seen,
// through their watchers (see seen::Seen), on every road through the tick:
// the actuator's, the wrapper's and the bindings module's dictionaries, and
// with optional input ports absent from `inp`, its own dictionary (where such
// a port could appear as a plain attribute).  The objects' attribute stores
// are made to reach their dictionaries first.
void watch_dicts(Run &run) {
    TwinView *v = run.v;
    run.borrowed.libd = PyModule_CheckExact(v->lib.ptr()) ? PyModule_GetDict(v->lib.ptr()) : nullptr;
    bool watched = run.borrowed.libd && pyact::make_stores_notify(run.self, run.sd) &&
                   pyact::make_stores_notify(run.act, run.ad);
    if (watched && (!run.plan->inp_missing.empty() || v->in_opt_missing_any)) {
        run.borrowed.inp_obj = v->inp()->obj.ptr();
        run.held.idd = nb::steal(instance_dict(run.borrowed.inp_obj));
        PyObject *idd = run.held.idd.ptr();
        watched = idd && PyDict_CheckExact(idd) && pyact::make_stores_notify(run.borrowed.inp_obj, idd);
    }
    if (!watched)
        PyErr_Clear();
    run.watched = watched;
}

// The end of a run of `done` native ticks: the Python-visible state brought
// up to date, the tick that left the native road finished on the generic
// one, the callback that is due called.  Returns the ticks run.
long long end_run(State &S, Run &run, long long done, bool due, bool finish_generic) {
    if (finish_generic) {
        // The tick's step ran natively; its row, count and snapshot follow
        // the generic road.
        if (run.dirty)
            materialize(S, run);
        generic_after_step(S, nb::handle(run.self));
        return done + 1;
    }
    if (done == 0)
        return 0;
    if (run.dirty)
        materialize(S, run);
    if (due) {
        // Read again: materialising may have run arbitrary code (collection).
        nb::object cb_now = nb::borrow(run.sd_entry(S, A_CALLBACK));
        nb::object addr = nb::borrow(run.sd_entry(S, A_ADDRESS));
        if (cb_now.is_valid() && addr.is_valid()) {
            nb::object payload = dict_copy(nb::borrow(run.sd_entry(S, A_LATEST)));
            emit_callback(cb_now, addr, payload);
        }
    } else if (signals_due(done)) {
        if (PyErr_CheckSignals() < 0)
            raise_pending();
    } else if (run.sd_as_read && run.plan->sd_seen.holds(run.sd)) {
        // The dictionary holds what the run found and stored, nothing else
        // changed: the next call may take it as it is.
        if (run.connected)
            run.plan->facts = {true, run.callback_none, run.setpoint, run.div, run.count, run.borrowed.load_obj, run.load};
        if (run.last_snapshot)
            *run.last_snapshot = run.held.last_left[1];
    }
    return done;
}

// A run that ran out of memory: the state brought up to the last finished
// tick, MemoryError raised.
[[noreturn]] void out_of_memory(State &S, Run &run, pyact::FrameCount &counting, long long done) {
    counting.close();
    if (run.writer && *run.writer)
        (*run.writer)->release();
    S.native_ticks += (uint64_t) done;
    if (run.dirty)
        materialize(S, run);
    PyErr_NoMemory();
    raise_pending();
}

} // namespace vkl::virt
