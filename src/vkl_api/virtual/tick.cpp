// The ticks of `step`: the rule that picks a road for each tick (run_ticks),
// the native runs (a short one for a caller stepping in lockstep, a long one
// writing through the columns' cursors with its after-step test and its row
// stage).
#include "virtual/tick.hpp"

#include "core/plain/row_stage.hpp"
#include "virtual/native_run.hpp"
#include "virtual/stepping.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vkl::virt {

namespace {

// ---- The short run ----------------------------------------------------------

// `v->step_valid(act, ad, caches)` before a tick, taken from the record when
// it holds; a full check that passes (the field checks too) is recorded.
// `libd` is nullptr when the dictionaries are not watched: no record then.
bool step_checks(State &S, Plan *plan, TwinView *v, PyObject *act, PyObject *ad, PyObject *libd, PyObject *idd,
                 double *caches) {
    Plan::Checked &c = plan->checked;
    if (libd && checked_fresh(c, v, act, ad, libd, idd)) {
        std::copy(c.caches, c.caches + 3, caches);
        return true;
    }
    c.ok = false;
    // Marked before the checks: a change on the way leaves a record that
    // does not hold.
    bool record = libd && c.ad.mark(ad) && c.lib.mark(libd) && (!idd || c.idd.mark(idd));
    if (!v->step_valid(act, ad, caches))
        return false;
    if (record && v->fields_valid(act, ad)) {
        c.initialized = dict_get(ad, S.n_initialized.ptr()) == Py_True;
        c.with_idd = idd != nullptr;
        c.owner = v->owner_type;
        std::copy(caches, caches + 3, c.caches);
        c.ok = true;
    }
    return true;
}

// A short run (a caller stepping in lockstep, one tick per call) appends its
// rows through its plan's ShortWriter, attached from one call to the next, and
// makes the full checks around each twin step: setting up the change watch
// would cost more than the ticks.  The step and field checks are taken from
// the record of the last full ones while the dictionaries they read are as
// it saw them; that record and the actuator's dictionary, marked before the
// twin's step, tell after it whether code run from C changed them.
constexpr long long kShortRun = 4;

long long short_run(State &S, Run &run, long long remaining) {
    Plan *plan = run.plan;
    TwinView *v = run.v;
    PyObject *sd = run.sd, *act = run.act, *ad = run.ad;
    PyObject *watched_libd = run.watched ? run.borrowed.libd : nullptr;
    PyObject *watched_idd = run.watched ? run.held.idd.ptr() : nullptr;
    // The row of one tick as the plan reads it from the fields, through the
    // plan's short runs' writer (attached to the log's columns from one call
    // to the next, so taking them is rare).
    ShortWriter &writer = plan->short_writer;
    auto append_row = [&]() {
        if (!run.short_writer_holds || !writer.make_room()) {
            if (!writer.holds(run.record.cols))
                writer.take(run.record.cols, plan->narrow);
            run.short_writer_holds = true;
            writer.make_room(); // all attached now
        }
        double tm = tick::row_time(run.time_step, writer.rows(), run.time_start);
        stage_row(plan, tm, writer.row());
        writer.commit();
    };
    long long done = 0;
    bool due = false, finish_generic = false;
    pyact::FrameCount counting(materialize_before_python, &run); // closed before anything of ours may run Python
    try {
        while (done < remaining) {
            // The first tick's actuator, view, setpoint and load were read by
            // the full checks, with nothing run since.
            if (done > 0 && (run.sd_entry(S, A_ACTUATOR) != act || dict_get(ad, S.n_native_view.ptr()) != run.view_obj))
                break;
            if (!step_checks(S, plan, v, act, ad, watched_libd, watched_idd, run.cache))
                break;
            if (done > 0 && !run.read_inputs())
                break;
            // What the step may not change from C unseen: without the guards
            // the tick goes the generic way.
            if (!plan->checked.ok || !plan->sd_seen.mark(sd))
                break;
            // Marked with nothing run since the full checks read it (the first
            // tick), or since the last tick found it unchanged.
            run.sd_as_read = true;
            // A series changes its column or kind only along with the
            // storage generation: with that unchanged, its slots suffice.
            uint64_t storage = tel::storage_generation;
            uint64_t frames_before = pyact::frames;
            run.step_twin();
            // Python code run by the step (or, uncounted, possibly run), or a
            // change from C to what the tick reads, may have changed
            // anything: the generic road takes over.
            run.sd_as_read = false;
            if (!counting.active() || pyact::frames != frames_before || !plan->sd_seen.holds(sd) ||
                !fields_fresh(plan->checked, v, act, ad, watched_idd) || !run.items_unchanged()) {
                finish_generic = true;
                break;
            }
            // (The actuator's dictionary is as it was: its log and twin too.)
            bool log_ok = tel::storage_generation == storage ? run.slots_unchanged()
                                                             : run.held.have_keep && run.series_unchanged();
            if (!log_ok || !run.own_classes_unchanged() || !run.u64_fit()) {
                finish_generic = true;
                break;
            }
            run.sd_as_read = true;
            append_row();
            ++done;
            if (tick_done(run)) {
                due = true;
                break;
            }
        }
        // The series as checked after the last tick, its row appended: the
        // record stands as it is when the run found the log as recorded and no
        // column's storage changed since (the run's checks held the slots and
        // columns to it; a nested run, which could rewrite it, counts as a
        // Python frame and ends this run the generic way).
        Plan::LogSeen &seen_log = plan->log_seen;
        if (done > 0 && !finish_generic && run.borrowed.slot_run &&
            !(run.record.log_as_seen && seen_log.generation == tel::storage_generation)) {
            seen_log.log = run.log;
            seen_log.generation = tel::storage_generation;
            std::memcpy(seen_log.slots, run.borrowed.slot_run, sizeof seen_log.slots);
            if (run.record.cols != seen_log.cols)
                std::copy(run.record.cols, run.record.cols + kNumSeries, seen_log.cols);
        }
    } catch (std::bad_alloc &) {
        out_of_memory(S, run, counting, done);
    }
    counting.close();
    S.native_ticks += (uint64_t) done;
    return end_run(S, run, done, due, finish_generic);
}

// ---- The long run -----------------------------------------------------------

// `o` still uses `d` as its instance dictionary (a new one given to it,
// `o.__dict__ = {...}`, changes no dictionary).
inline bool uses_dict(PyObject *o, PyObject *d) {
    PyObject *now = PyObject_GenericGetDict(o, nullptr);
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now); // compared only
    return now == d;
}

// The cheap test after each twin step of a long run (see native_run.hpp),
// armed with the state the full checks found (or that only our own code has
// changed since).
struct Watch {
    bool on = false;
    uint64_t storage = 0, mutations = 0;
    PyObject *self = nullptr, *act = nullptr;
    PyObject *sd = nullptr, *ad = nullptr, *libd = nullptr;
    // With optional input ports absent from `inp`, its own dictionary (where
    // such a port could appear as a plain attribute) is watched too.
    PyObject *inp = nullptr, *idd = nullptr;
    // The guards, kept with the plan (Plan::watch_seen): the dictionaries'
    // (sd, ad, libd, idd), then the classes'.
    seen::Seen *g = nullptr, *type_seen = nullptr;
    PyTypeObject *act_type = nullptr;
    int n_types = 0;
    PyTypeObject *types[16];
    PyObject *owners[16]; // the object of that class (nullptr: none in particular)

    // The test can be used when every object it relies on allows it;
    // otherwise every tick is checked in full.
    // The log's slots are compared with those the full checks found (the
    // run's `slots0`), which needs them to be one run of words.
    void set_up(Run &run) {
        if (!run.watched || !run.borrowed.slot_run)
            return;
        g = run.plan->watch_seen;
        type_seen = g + 4;
        self = run.self;
        act = run.act;
        sd = run.sd;
        ad = run.ad;
        libd = run.borrowed.libd;
        on = uses_dict(self, sd) && uses_dict(act, ad);
        if (on && run.borrowed.inp_obj) {
            inp = run.borrowed.inp_obj;
            idd = run.held.idd.ptr();
            on = uses_dict(inp, idd);
        }
        // (The wrapper's class is checked through the view's class checks
        // and the engine's class check, which keep their results while it is
        // as seen: a class whose counter changes with every wrapper made
        // may run out of version tags, and then cannot be watched.)
        act_type = Py_TYPE(run.act);
        add(Py_TYPE(run.self), run.self);
        add(Py_TYPE(run.log), run.log);
        add(Py_TYPE(run.v->step_obj.ptr()), run.v->step_obj.ptr());
        for (const TwinView::GroupClass &g : run.v->group_classes())
            add(g.type, g.obj);
    }
    void add(PyTypeObject *t, PyObject *owner) {
        if (n_types < (int) std::size(types)) {
            owners[n_types] = owner;
            types[n_types++] = t;
        } else {
            on = false;
        }
    }
    // Take the state as it is now; off for the rest of the run if something
    // cannot be watched.
    bool arm() {
        storage = tel::storage_generation;
        mutations = tel::mutations;
        on = on && g[0].mark(sd) && g[1].mark(ad) && g[2].mark(libd) && (!idd || g[3].mark(idd));
        for (int i = 0; i < n_types && on; ++i)
            on = type_seen[i].mark((PyObject *) types[i]);
        return on;
    }
    // Nothing the ticks read has changed since arm().  A column given up by
    // its series bumps the storage generation, so the series' identities are
    // enough here.
    inline bool still_armed(const Run &run) const {
        if (tel::storage_generation != storage || tel::mutations != mutations || !g[0].holds(sd) ||
            !g[1].holds(ad) || !g[2].holds(libd) || (idd && !g[3].holds(idd)) || !uses_dict(self, sd) ||
            !uses_dict(act, ad) || (inp && !uses_dict(inp, idd)))
            return false;
        for (int i = 0; i < n_types; ++i)
            if (!type_seen[i].holds((PyObject *) types[i]) || (owners[i] && Py_TYPE(owners[i]) != types[i]))
                return false;
        if (Py_TYPE(act) != act_type || !engine_type_ok(*run.st, act_type))
            return false;
        const TwinView::ClassChecks &cc = run.v->class_checks();
        if (!cc.fields || !cc.tick || !cc.step)
            return false;
        return std::memcmp(run.borrowed.slot_run, run.record.slots0, kLogFields * sizeof(PyObject *)) == 0 && run.v->call_unchanged() &&
               run.items_unchanged();
    }
};

// One tick's row: held back in `stage` (when not null), else stored through
// the columns' write cursors.
inline void put_row(Run &run, CallWriter &wr, const Plan *plan, Stage *stage) {
    double tm = tick::row_time(run.time_step, wr.rows++, run.time_start);
    if (stage) {
        stage_row(plan, tm, stage->row());
        stage->commit();
    } else {
        unsigned char **cur = wr.cur;
        write_row(plan, tm, [cur](int i, const void *src) { tick::put8(cur[i], src); },
                  [cur](int i, bool b) { *cur[i]++ = b ? 1 : 0; });
    }
}

// What a long run's ticks read, taken out of the run once, so that they
// stay in registers rather than being read back from the run after every
// call that could, as far as the compiler knows, have changed it.  `libd`
// and `idd` are nullptr when the dictionaries are not watched.
struct TickReads {
    Plan *plan;
    TwinView *v;
    PyObject *sd, *act, *ad, *libd, *idd;
};

// How a tick of a long run ended: the run goes on, or what ended it.
enum class TickEnd {
    Next,    // the row is in: on to the next tick
    Refused, // the checks before the step failed: nothing of this tick ran
    Generic, // something may have changed during the step: the tick is finished the generic way
    Due,     // the row is in and its feedback is due (the callback runs on the generic road)
    Pause,   // the row is in; signal handlers get to run
};

// The call's writer, made by the first long run, attached to the columns the
// full checks found and taken out of the parked place while it runs.
inline CallWriter &attach_writer(State &S, Run &run) {
    run.keep_all();
    if (!*run.writer)
        *run.writer = std::make_unique<CallWriter>(S);
    CallWriter &wr = **run.writer;
    if (!wr.holds_all(run.record.cols, run.plan->narrow))
        wr.take(run.log, run.held.series->data(), run.record.cols, run.plan->narrow);
    if (S.parked == &wr)
        S.parked = nullptr; // running: not to be taken over
    return wr;
}

// Where the run's rows go: held back in the writer's stage for the whole
// run when it will last a few lines of rows or more, else nullptr, stored as
// they come (a callback due within a few dozen ticks: a run that short gains
// nothing from holding back).  The choice is made once per run: a run that
// changed to storing rows as they come part-way, right after its lines went
// past the cache, would wait for every column's next lines.
inline Stage *row_stage(const Run &run, long long remaining, Stage &stage) {
    constexpr long long kStagedRun = 24;
    long long ahead = remaining;
    if (run.may_emit)
        ahead = std::min(ahead, run.div - run.count % run.div);
    return ahead >= kStagedRun ? &stage : nullptr;
}

// Before an unarmed tick's step: the twin may be stepped natively, with the
// actuator's current reference and load.
inline bool may_step(State &S, Run &run, const TickReads &r) {
    return dict_get(r.sd, S.attr(A_ACTUATOR)) == r.act && dict_get(r.ad, S.n_native_view.ptr()) == run.view_obj &&
           step_checks(S, r.plan, r.v, r.act, r.ad, r.libd, r.idd, run.cache) && run.read_inputs();
}

// Right after those checks: what the row will be read through holds now too,
// and the watch is armed with the state they found; from here on only a
// change can break it.  False when the watch is off or cannot be armed: the
// next tick is checked in full again.
inline bool arm_watch(Run &run, const TickReads &r, Watch &w) {
    return w.on && r.v->fields_valid(r.act, r.ad) && run.log_unchanged() && w.arm();
}

// Before a tick's step: true when the twin may be stepped natively.  Armed
// (`checked`), the watch stands in for the checks; unarmed, they are made in
// full, and the watch armed again where it can be.
inline bool before_step(State &S, Run &run, const TickReads &r, Watch &w, bool &checked) {
    if (checked)
        return true;
    if (!may_step(S, run, r))
        return false;
    checked = arm_watch(run, r, w);
    return true;
}

// Before an unarmed step: the actuator's dictionary and the record of the
// step checks (where the dictionaries are watched) are marked, to tell after
// the step whether it changed them from C.  False when they cannot tell.
inline bool guard_unarmed_step(const Run &run, const TickReads &r) {
    return !run.watched || (r.plan->checked.ok && r.plan->sd_seen.mark(r.sd));
}

// After the step: Python code ran during it (or, uncounted, may have run),
// which may have changed anything.
inline bool python_may_have_run(const pyact::FrameCount &counting, uint64_t frames_before) {
    return !counting.active() || pyact::frames != frames_before;
}

// After an unarmed step: the checks made again find what the row and the
// snapshot are read through (the field view, the same log as before) as
// they were.  When the storage changed meanwhile, room is made again for the
// batch's `rows_left` rows.
inline bool recheck_unarmed_step(State &S, Run &run, const TickReads &r, bool guarded, CallWriter &wr,
                                 long long rows_left, long long done) {
    uint64_t storage = tel::storage_generation, mutations = tel::mutations;
    if (!guarded ||
        (run.watched && (!r.plan->sd_seen.holds(r.sd) || !fields_fresh(r.plan->checked, r.v, r.act, r.ad, r.idd))) ||
        !run.items_unchanged() || !r.v->fields_valid(r.act, r.ad) || dict_get(r.sd, S.attr(A_ACTUATOR)) != r.act ||
        !run.log_unchanged())
        return false;
    if (tel::storage_generation != storage || tel::mutations != mutations)
        wr.make_room(rows_left, run.call_left - done);
    return true;
}

// After the row of the run's `done`-th tick is in: whether the run goes on.
inline TickEnd after_row(Run &run, long long done) {
    if (tick_done(run))
        return TickEnd::Due;
    if (signals_due(done))
        return TickEnd::Pause; // let signal handlers run
    return TickEnd::Next;
}

// A long run: each tick's row goes into the columns through the call's
// writer, one write cursor per column, held back a few rows at a time while
// the run will go on for a while (see RowStage: any operation of a column
// stores them first, so the log reads as complete after every tick); room
// for a batch of rows is made before its ticks run.  After each twin step
// the cheap test (Watch) stands in for the full checks while it is armed.
long long long_run(State &S, Run &run, long long remaining) {
    constexpr long long kBatch = 64;
    Plan *plan = run.plan;
    const TickReads r{plan,    run.v,  run.sd, run.act, run.ad, run.watched ? run.borrowed.libd : nullptr,
                      run.watched ? run.held.idd.ptr() : nullptr};
    CallWriter &wr = attach_writer(S, run);
    Stage &stage = wr.stage;
    Watch w;
    w.set_up(run);
    long long done = 0;
    TickEnd end = TickEnd::Next;
    bool checked = false; // the full checks hold for the coming step (the watch is armed)
    pyact::FrameCount counting(materialize_before_python, &run); // closed before anything of ours may run Python
    Stage *staged = row_stage(run, remaining, stage);
    try {
        while (done < remaining && end == TickEnd::Next) {
            long long batch = std::min(kBatch, remaining - done);
            wr.make_room(batch, run.call_left - done);
            if (w.on && checked)
                checked = w.arm(); // making room is ours: nothing else ran
            for (long long t = 0; t < batch; ++t) {
                if (!before_step(S, run, r, w, checked)) {
                    end = TickEnd::Refused;
                    break;
                }
                bool guarded = checked || guard_unarmed_step(run, r);
                uint64_t frames_before = pyact::frames;
                run.step_twin();
                // Armed, the watch tells whether anything changed while the
                // twin stepped; unarmed, the guards and the checks made again.
                // Either way this tick's row, count and snapshot go the
                // generic way when they fail.
                if (python_may_have_run(counting, frames_before) ||
                    !(checked ? w.still_armed(run) : recheck_unarmed_step(S, run, r, guarded, wr, batch - t, done)) ||
                    !run.u64_fit()) {
                    end = TickEnd::Generic;
                    break;
                }
                put_row(run, wr, plan, staged);
                ++done;
                end = after_row(run, done);
                if (end != TickEnd::Next)
                    break;
            }
        }
        counting.close();
        S.native_ticks += (uint64_t) done;
    } catch (std::bad_alloc &) {
        out_of_memory(S, run, counting, done);
    }
    // Between runs (the callback due, the tick finished the generic way)
    // the writer may be taken over; it holds no rows back.  (A run ended by
    // an error has them stored as the writer lets its columns go.)
    if (stage.pending)
        stage.store_pending();
    if (wr.active)
        S.parked = &wr;
    return end_run(S, run, done, end == TickEnd::Due, end == TickEnd::Generic);
}

// ---- The rule that picks ------------------------------------------------------

// Run up to `remaining` ticks natively.  Returns the number of ticks run; 0
// when the native road does not apply now (the caller then runs a generic
// tick).  With `remaining` 0, only the call's writer is made and attached to
// the log's columns, before the call's first run (see run_ticks).
long long run_native_ticks(State &S, nb::handle self, long long remaining, long long call_left,
                     std::unique_ptr<CallWriter> &writer, nb::object &last_snapshot) {
    Found f;
    if (!find_objects(S, f, self.ptr()))
        return 0;
    Run run(S, std::move(f));
    run.writer = &writer;
    run.call_left = call_left;
    run.last_snapshot = &last_snapshot;
    if (!full_checks(S, run))
        return 0;
    if (remaining == 0) {
        CallWriter &wr = attach_writer(S, run);
        if (wr.active)
            S.parked = &wr;
        return 0;
    }
    watch_dicts(run);
    return remaining <= kShortRun ? short_run(S, run, remaining) : long_run(S, run, remaining);
}

// A call of more ticks than this has its writer made before its first run,
// so that the pages its first rows go to are backed with the lock given up
// (CallWriter::back_ahead), as later ones are.  A shorter call does without:
// the checks cost as much as a few ticks, and its rows seldom reach a page
// not yet backed.
constexpr long long kPreparedCall = 4096;

} // namespace

nb::object run_ticks(State &S, nb::handle self, long long n) {
    // Made before the first run of a long call (or by its first long run);
    // at the end of the call (or on an error) it lets the columns go.
    std::unique_ptr<CallWriter> writer;
    // A long call lets other threads have the interpreter as the
    // interpreter's own loop would between its instructions: its runs are
    // cut to the ticks of a slice (HandOver::slice: the tick loops stay as
    // they are, a test in them would slow every tick); between runs the
    // interpreter has its turn (HandOver::now: a thread that asked for the
    // lock gets it, signal handlers run), and the next run starts with the
    // full checks, so that whatever another thread changed meanwhile is seen
    // as if it had been changed between two calls.  The pages of the next
    // slice's rows are backed before it, with the lock given up.
    HandOver hand_over;
    // The snapshot the last native run stored, which step returns a copy of
    // (released only while this thread holds the interpreter).
    nb::object last_snapshot;
    if (n > kShortRun)
        hand_over.start();
    if (n > kPreparedCall)
        run_native_ticks(S, self, 0, n, writer, last_snapshot);
    long long done = 0;
    while (done < n) {
        if (writer)
            writer->back_ahead(hand_over.slice(n - done), n - done);
        last_snapshot.reset();
        long long k = run_native_ticks(S, self, hand_over.slice(n - done), n - done, writer, last_snapshot);
        if (k > 0) {
            done += k;
        } else {
            generic_tick(S, self);
            k = 1;
            ++done;
        }
        if (done < n && hand_over.due(k)) {
            int r = hand_over.now();
            if (r < 0 || (r > 0 && PyErr_CheckSignals() < 0))
                raise_pending();
        }
    }
    if (writer) {
        nb::object sd = nb::steal(instance_dict(self));
        if (!sd.is_valid())
            PyErr_Clear();
        writer->end_of_call(S, sd.is_valid() && PyDict_CheckExact(sd.ptr()) ? sd.ptr() : nullptr);
    }
    return last_snapshot;
}

} // namespace vkl::virt
