// A run of the simulated actuator's native ticks: what a native tick relies
// on, the objects and state a run works on (Found, Run), the helpers its tick
// loops call on every tick (inline here), and the steps around the ticks,
// from the full checks before the first to the end of the run.
#pragma once

#include "core/native/python_activity.hpp"
#include "core/native/tick_loop.hpp"
#include "core/plain/row_stage.hpp"
#include "virtual/native_records.hpp"
#include "virtual/series.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vkl::virt {

// ---- What a native tick relies on, and how it notices a change ----------
//
// Inside a run of native ticks the only place where Python code can run is
// the twin's own DT_step (foreign code may call back into the interpreter).
// Everything the ticks rely on is checked in full before the first tick; after
// every DT_step a cheap test tells whether anything Python-visible that the
// ticks read could have changed:
//   * no Python frame ran during the step (pyact::FrameCount, open for the
//     whole run of ticks): Python code could change anything, so any frame
//     at all ends the native run; what follows covers changes made from C
//     (a builtin called by the twin, for one);
//   * the dictionaries read (the actuator's and the wrapper's instance
//     dictionaries, the bindings module's) are as last seen (seen::Seen);
//   * those objects still use the same dictionaries;
//   * the classes involved are as last seen;
//   * DT_step's call attributes (not held in any dictionary) are the same;
//   * the log holds the same series, and no column's storage changed;
//   * the list of feedback items holds the same members.
// When the test fails, the tick is finished on the generic road and the run
// ends; the next run starts with the full checks again.

// One item's value from the fields, as `_get_item_value` gives it.
inline double item_value(const Plan &p, int k) {
    const Plan::Src &s = p.items[k];
    switch (s.kind) {
    case ItemKind::Path: return twin::load(s.a);
    case ItemKind::Flag: return twin::load(s.a) != 0.0 ? 1.0 : 0.0;
    case ItemKind::VBus: {
        double power = twin::load(s.a);
        double current = twin::load(s.b);
        return power / (current == 0.0 ? 1.0 : current);
    }
    case ItemKind::Const: return kTempPcb;
    case ItemKind::HasErrors:
        for (size_t j = 0; j < kDebugFlags.size(); ++j)
            if (twin::load(p.debug[j]) != 0.0)
                return 1.0;
        return 0.0;
    case ItemKind::NaN: return kNaN;
    }
    return kNaN;
}

// One tick's row as the plan reads it from the fields, handed value by value
// to `put8(column, 8 bytes)` and `put1(column, bool)`.  (Taken by value: a
// copy of its own is known to stay as it is through the row's byte copies.)
template <class Put8, class Put1>
inline void write_row(const Plan *plan, double tm, Put8 put8, Put1 put1) {
    // The plan's arrays and counts are read into locals first: the row's
    // stores go through byte copies, which as far as the compiler knows may
    // change the plan, and it would reload each of them for every value.
    const FieldRef *row = plan->row;
    const int n_dbl = plan->n_dbl, n_f32 = plan->n_f32, n_other = plan->n_other;
    const char *const *dbl_src = plan->dbl_src, *const *f32_src = plan->f32_src;
    const int *dbl_col = plan->dbl_col, *f32_col = plan->f32_col, *other_col = plan->other_col;
    const bool *row_nan = plan->row_nan;
    const tel::Kind *kind = plan->kind;
    put8(kTimeIndex, &tm);
    for (int j = 0; j < n_dbl; ++j)
        put8(dbl_col[j], dbl_src[j]);
    for (int j = 0; j < n_f32; ++j) {
        float x;
        std::memcpy(&x, f32_src[j], 4);
        double y = x;
        put8(f32_col[j], &y);
    }
    for (int j = 0; j < n_other; ++j) {
        int i = other_col[j];
        if (row_nan[i]) {
            put8(i, &kNaN);
            continue;
        }
        const FieldRef &f = row[i];
        switch (kind[i]) {
        case tel::Kind::Float: {
            double x = twin::load(f);
            put8(i, &x);
            break;
        }
        case tel::Kind::Int: {
            int64_t x = tick::load_int(f);
            put8(i, &x);
            break;
        }
        case tel::Kind::Bool: put1(i, tick::load_bool(f)); break;
        }
    }
}

// The UInt64 fields of the row all fit an int64.
inline bool u64_fit(const Plan &p) {
    for (int j = 0; j < p.n_u64; ++j)
        if (!tick::u64_fits(p.u64[j]))
            return false;
    return true;
}

// ---- The run of native ticks ------------------------------------------------

// The objects a run of native ticks steps, found by the first of the full
// checks (held for the whole run).  Most calls on the generic road stop
// there: the rest of a run's state is made only when these hold.
struct Found {
    PyObject *self = nullptr, *sd = nullptr; // the actuator and its dict
    PyObject *act = nullptr, *ad = nullptr;  // the twin and its dict
    PyObject *view_obj = nullptr;
    TwinView *v = nullptr;
    Plan *plan = nullptr;
    PyObject *log = nullptr;
    nb::object sd_hold, act_hold, ad_hold, view_hold, log_hold; // (the view holds the plan)

    // sd[a] (borrowed, nullptr when absent).
    PyObject *sd_entry(State &S, StepAttr a) const { return dict_get(sd, S.attr(a)); }
};

using Stage = tick::RowStage<kNumSeries>;

// One tick's row into a stage's next row `w` (see tick::RowStage::row).
inline void stage_row(const Plan *plan, double tm, uint64_t *w) {
    write_row(plan, tm, [w](int i, const void *src) { std::memcpy(&w[i * Stage::kRows], src, 8); },
              [w](int i, bool b) { w[i * Stage::kRows] = b ? 1 : 0; });
}

// ---- The columns' writer of one `step` call ---------------------------------
//
// A long run writes its rows through one write cursor per column (see
// tel::Column's row writers).  The cursors belong to the `step` call, not to
// one run: when a run ends because a feedback callback is due, or a tick goes
// the generic way, the columns stay attached, and the next run of the call
// finds them ready, with the room it made for rows still known.  Code running
// in between sees complete columns (every operation of a column goes by the
// cursor) and may change or replace any of them; the next run attaches again
// what is no longer attached to it.  Rows held back (the stage) do not
// outlive a run.
//
// Between runs the writer is parked (State::parked): a run of another call
// (a callback stepping the same log) takes its columns over, once the parked
// writer has let them go.  A column attached to a writer that is neither the
// run's own nor parked belongs to a run in progress further up (a twin
// calling back), and the native road is refused.
struct CallWriter {
    State &S;
    bool active = false;
    tel::Column *cols[kNumSeries];
    unsigned char *cur[kNumSeries]; // the columns' write cursors
    nb::object keep[kNumSeries];    // the series, whose columns stay alive while attached
    nb::object log;                 // the log they were found in
    bool narrow[kNumSeries];        // the columns of one byte per value (booleans)
    Stage stage{cur, narrow};       // rows held back during a run
    size_t rows = 0;                // the log's rows, those held back included
    tel::RoomRecord room;   // as make_room last found it
    tel::RoomRecord backed; // as back_ahead last found it
    bool made_room = false; // make_room has attached the columns taken

    explicit CallWriter(State &S) : S(S) {}
    CallWriter(const CallWriter &) = delete;
    CallWriter &operator=(const CallWriter &) = delete;
    ~CallWriter() {
        if (!holds_interpreter()) {
            // Destroyed by the unwind that ends the thread at interpreter
            // exit: the columns are let go (plain memory, kept alive by the
            // series), with no call into the interpreter.
            if (S.parked == this)
                S.parked = nullptr;
            if (active)
                for (int c = 0; c < kNumSeries; ++c)
                    if (cols[c]->attached_to(&cur[c]))
                        cols[c]->detach();
            active = false;
            return;
        }
        release();
    }

    // Column c is still its series' (the writer being active).
    bool series_column(int c) const { return ((SeriesObject *) keep[c].ptr())->col == cols[c]; }
    // Column c is still its series' and attached to this writer.
    bool holds(int c) const { return active && series_column(c) && cols[c]->attached_to(&cur[c]); }
    bool holds_all(tel::Column *const *want, const bool *want_narrow) const {
        if (!active)
            return false;
        for (int c = 0; c < kNumSeries; ++c)
            if (cols[c] != want[c] || narrow[c] != want_narrow[c] || !holds(c))
                return false;
        return true;
    }
    // To write `want`, the columns of `series`, after letting go of any
    // others (done with: another log's, or ones that left this writer).
    void take(nb::handle of_log, const nb::object *series, tel::Column *const *want, const bool *want_narrow) {
        release(true);
        log = nb::borrow(of_log);
        for (int c = 0; c < kNumSeries; ++c) {
            keep[c] = series[c];
            cols[c] = want[c];
            narrow[c] = want_narrow[c];
        }
        active = true;
        made_room = false;
    }
    // Room for `n` more rows in every column, written through the cursors,
    // with `ahead` rows (n or more) still to come in the call: the columns'
    // capacity is taken for more of those at once (reserve_for), so that a
    // column does not pass through every size on the way, each a copy.
    // The columns are visited only when the room found last time is used up
    // or their storage may have changed: reading dozens of columns' records
    // costs more than the rows of a batch when they have left the cache.
    static constexpr long long kReserveRows = 1 << 18;
    static constexpr size_t kLeastReserve = 4096, kLongColumn = 1 << 15;
    // (More than the columns' offsets in their mappings span, in rows.)
    static constexpr size_t kBackAheadRows = 1 << 15;
    // The rows reserved ahead of a column of `len` values: the next `n`, and
    // of the rest of the call up to kReserveRows; for a column of fewer than
    // kLongColumn values (a heap block), no more than it holds (at least
    // kLeastReserve).  Growing by no more than its length at a time keeps a
    // short column within twice its values while a call writes it (a log
    // replaced or emptied by another thread meanwhile keeps no more), and its
    // copies on the way within as many values again; a long one goes on in
    // a mapping, remapped as it grows (no copy), and takes the room of the
    // rest of the call at once, so that it can take over the storage a
    // dropped log left (backed already).  What stays unfilled is given back
    // when the writer lets the column go.
    static size_t reserve_for(size_t len, long long n, long long ahead) {
        size_t most = len >= kLongColumn ? (size_t) kReserveRows : std::max(len, kLeastReserve);
        return std::max((size_t) n, std::min((size_t) std::max(ahead, n), most));
    }
    void make_room(long long n, long long ahead) {
        if (room.fits((size_t) n, rows))
            return;
        size_t least = SIZE_MAX;
        for (int c = 0; c < kNumSeries; ++c) {
            cols[c]->attach(&cur[c], &stage);
            size_t len = cols[c]->size();
            cols[c]->reserve(len + reserve_for(len, n, ahead));
            cols[c]->ensure(len + (size_t) n);
            least = std::min(least, cols[c]->spare());
        }
        rows = cols[kTfbIndex]->size();
        room.found(rows, least);
        made_room = true;
    }
    // Between runs: room for the next `n` rows (of `ahead` still to come, as
    // make_room takes it), its pages backed with the interpreter lock given
    // up while the kernel backs them.  A column that moves out of the heap
    // for it moves into a mapping made and backed in that same time, and
    // only once the lock is back (see tel::FreshMapping).  The columns are
    // visited only when the backed room found last time is used up or their
    // storage may have changed.
    void back_ahead(long long n, long long ahead) {
        if (!active || backed.fits((size_t) n, cols[kTfbIndex]->size()))
            return;
        bool mine[kNumSeries];
        tel::FreshMapping fresh[kNumSeries];
        bool moving = false;
        for (int c = 0; c < kNumSeries; ++c) {
            mine[c] = own_column(c);
            if (mine[c]) {
                size_t len = cols[c]->size(), want = len + reserve_for(len, n, ahead);
                if (cols[c]->moving_for(want, len + (size_t) n, fresh[c]))
                    moving = true;
                else
                    cols[c]->reserve(want);
            }
        }
        // Where any column needs pages for the next n rows, every column has
        // those of the next kBackAheadRows backed too: the columns start at
        // different offsets and reach their next huge page at different rows,
        // and each time the lock is given up costs a hand-over when a thread
        // is waiting for it.
        bool due = moving;
        for (int c = 0; c < kNumSeries && !due; ++c)
            due = mine[c] && !fresh[c].asked() && cols[c]->spare() < (size_t) n;
        // Pinned from here until finish(): nothing may throw in between.
        tel::Backing b[kNumSeries];
        int k = 0;
        for (int c = 0; c < kNumSeries && due; ++c)
            if (mine[c] && !fresh[c].asked() &&
                cols[c]->backing_for(cols[c]->size() + (size_t) n + kBackAheadRows, b[k]))
                ++k;
        if (k > 0 || moving) {
            Unlocked away;
            for (auto &m : fresh)
                m.run();
            for (int i = 0; i < k; ++i)
                b[i].run();
        }
        for (int i = 0; i < k; ++i)
            b[i].finish();
        // Another thread may have taken the columns meanwhile (a parked
        // writer is let go by the next run that needs its columns), or
        // changed them: each is looked at again before it moves, and its
        // room found again.
        backed.known = false;
        if (!active)
            return;
        if (moving)
            for (int c = 0; c < kNumSeries; ++c)
                if (fresh[c].asked() && (mine[c] = own_column(c))) {
                    size_t len = cols[c]->size();
                    cols[c]->reserve(len + reserve_for(len, n, ahead), &fresh[c]);
                }
        size_t least = SIZE_MAX;
        for (int c = 0; c < kNumSeries && least > 0; ++c)
            least = mine[c] && series_column(c) ? std::min(least, cols[c]->spare()) : 0;
        if (least > 0)
            backed.found(cols[kTfbIndex]->size(), least);
    }
    // Column c is the writer's to make room in: still its series', and
    // attached to it (by the run's first make_room), or not attached at all
    // before that (one that has left the writer since, emptied or reset, is
    // not its own).
    bool own_column(int c) const {
        return series_column(c) && (made_room ? cols[c]->attached_to(&cur[c]) : !cols[c]->attached());
    }
    // The columns still attached let go (the first stores any rows held
    // back); `done`: done with (see tel::Column::detach).
    void release(bool done = false) {
        if (S.parked == this)
            S.parked = nullptr;
        if (!active)
            return;
        for (int c = 0; c < kNumSeries; ++c)
            if (holds(c))
                cols[c]->detach(done);
        active = false;
        room.known = false;
        for (auto &k : keep)
            k.reset();
        log.reset();
    }
    // The call ends: the columns let go, done with when the actuator's
    // dictionary (`sd`) holds another log by now (replaced during the
    // call's last run, after which no run took the writer to the new one).
    void end_of_call(State &S, PyObject *sd) {
        release(active && sd && dict_get(sd, S.attr(A_LOG)) != log.ptr());
    }
};

// What a run of native ticks works on, found by the full checks: the
// objects it reads (Found, and `borrowed`), what it holds (`held`), the
// records it compares the log against (`record`), the state it brings up to
// date, and the columns it writes through.
struct Run : Found {
    State *st = nullptr;

    // Borrowed pointers the full checks found: each is kept alive by a hold
    // (Found's, `held`) or by an object whose change the ticks' checks see.
    struct Borrowed {
        PyTypeObject *self_t = nullptr, *log_t = nullptr; // the classes as checked (S.ok_self, S.ok_log)
        PyObject **slot_run = nullptr; // the log's slots, when they are one run of words
        PyObject *items = nullptr;     // the list of configured items
        PyObject *load_obj = nullptr;  // the load entry read (compared only)
        PyObject *libd = nullptr;      // the bindings module's dictionary (watched)
        PyObject *inp_obj = nullptr;   // inp, when its own dictionary is watched
    } borrowed;

    // Owned holds.  The series stay alive whatever runs during a tick
    // (`series`), where a run has to read them after foreign code ran; a
    // short run that finds them as the last one left them (Plan::LogSeen)
    // only compares the log's slots (`record.slots0`, the whole run of them)
    // and the storage generation, which tell the same.  The time step and
    // start are always kept.  The series' holds are made only where needed,
    // so that such a run neither makes nor drops any.
    struct Held {
        std::optional<std::array<nb::object, kNumSeries>> series;
        nb::object time[2];
        bool have_keep = false; // every series held
        nb::object items;
        nb::object idd; // inp's own dictionary, when optional ports are absent (watched)
        // The tick count, snapshot and `feedback` as this run last left them
        // in the actuator's dictionary.
        nb::object last_left[3];
    } held;
    PyObject *kept(int i) const {
        return i < kNumSeries ? (*held.series)[i].ptr() : held.time[i - kNumSeries].ptr();
    }

    // The slots and columns as the full checks found them: pointers into the
    // plan's record itself when they found the log as recorded
    // (Plan::LogSeen), else into this run's own copy.  The record is
    // rewritten only at the end of a short run; a nested run on the same plan
    // counts as a Python frame, after which this run reads neither again.
    struct Record {
        PyObject *const *slots0;
        tel::Column *const *cols;
        bool log_as_seen = false; // slots0 and cols are the plan's record
        PyObject *slots_own[kLogFields];
        tel::Column *cols_own[kNumSeries];
        Record() : slots0(slots_own), cols(cols_own) {}
        Record(const Record &) = delete;
        Record &operator=(const Record &) = delete;
    } record;

    // The plan's short runs' writer holds the columns (found by the full
    // checks; only a column's reset or destruction, which ends the run's
    // native ticks, or another run, which counts as a frame, undoes it).
    bool short_writer_holds = false;
    // The call's writer (made by the first long run that needs it).
    std::unique_ptr<CallWriter> *writer = nullptr;
    // The ticks still to run in the call (the run may be a slice of them):
    // room for them is made at once.
    long long call_left = 0;
    double time_step = 0, time_start = 0;
    double setpoint = 0, load = 0;
    long long count = 0;
    long long div = 0;     // the feedback rate divider
    bool may_emit = false; // a callback, items and a positive divider
    double cache[3] = {0, 0, 0};
    // The configured items (`borrowed.items`): a copy of its members as
    // configured now (compared after every step: it may be changed in place
    // from C without a frame), and the distinct members in order.
    Py_ssize_t n_items = 0;
    PyObject *item_buf[16];
    std::vector<PyObject *> item_big;
    PyObject **item_copy = item_buf;
    int distinct[kNumItems];
    double values[kNumItems]; // per distinct item, after the last tick
    int n_distinct = 0;
    // Ticks have run since the run last left the count, snapshot and
    // `feedback` (held.last_left) in the actuator's dictionary.
    bool dirty = false;
    // The actuator's dictionary is unchanged since the full checks read it
    // (its Plan::sd_seen tells: set by a short run that marked it then).
    bool sd_as_read = false;
    // Where the run hands `step` the snapshot it stored last, when the
    // actuator's dictionary still holds it with nothing run since (nullptr:
    // not wanted).
    nb::object *last_snapshot = nullptr;
    // The dictionaries are watched for this run (see watch_dicts).
    bool watched = false;

    Run(State &S, Found &&f) : Found(std::move(f)), st(&S) {}
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    bool items_unchanged() const {
        PyObject **now = ((PyListObject *) borrowed.items)->ob_item;
        return PyList_GET_SIZE(borrowed.items) == n_items && std::equal(item_copy, item_copy + n_items, now);
    }
    bool own_classes_unchanged() const {
        return st->ok_self.holds_class_of(self, borrowed.self_t) && st->ok_log.holds_class_of(log, borrowed.log_t);
    }
    bool slots_unchanged() const {
        if (!held.have_keep)
            return std::memcmp(borrowed.slot_run, record.slots0, kLogFields * sizeof(PyObject *)) == 0;
        for (int i = 0; i < kLogFields; ++i)
            if (log_slot(*st, log, i) != kept(i))
                return false;
        return true;
    }
    bool series_unchanged() const {
        if (!slots_unchanged())
            return false;
        for (int i = 0; i < kNumSeries; ++i)
            if (((SeriesObject *) kept(i))->col != record.cols[i] || record.cols[i]->kind() != plan->kind[i])
                return false;
        return true;
    }
    bool log_unchanged() const { return dict_get(sd, st->attr(A_LOG)) == log && series_unchanged(); }
    // Every series slot as checked, kept (a long run reads the series later).
    void keep_all() {
        if (held.have_keep)
            return;
        if (!held.series)
            held.series.emplace();
        for (int i = 0; i < kNumSeries; ++i)
            (*held.series)[i] = nb::borrow(log_slot(*st, log, i));
        held.have_keep = true;
    }
    bool u64_fit() const { return virt::u64_fit(*plan); }
    // The actuator's current reference and load, when they are exact floats.
    // (With `facts` standing, the setpoint is the one they keep.)
    bool read_inputs(const Plan::SdFacts *facts = nullptr) {
        PyObject *spo = facts ? nullptr : sd_entry(*st, A_SETPOINT);
        PyObject *ldo = sd_entry(*st, A_LOAD);
        if ((!facts && (!spo || !PyFloat_CheckExact(spo))) || !ldo || !PyFloat_CheckExact(ldo))
            return false;
        setpoint = facts ? facts->setpoint : PyFloat_AS_DOUBLE(spo);
        load = PyFloat_AS_DOUBLE(ldo);
        borrowed.load_obj = ldo;
        return true;
    }
    // The callback is None (as the full checks found it).
    bool callback_none = false;
    bool connected = false; // `_connected` is True (as the full checks found it)
    // One twin step natively: what the engine's `step(ref, load)` does.
    void step_twin() { v->step_natively(setpoint, load, cache); }
};

// A tick's row is in: count it and take its item values.  True when its
// feedback is due.
inline bool tick_done(Run &run) {
    ++run.count;
    run.dirty = true;
    for (int j = 0; j < run.n_distinct; ++j)
        run.values[j] = item_value(*run.plan, run.distinct[j]);
    return run.may_emit && run.count % run.div == 0;
}

// Every 65,536 ticks a run lets the interpreter run signal handlers (a run's
// slices let it do so too, between them, by the clock: this bounds a run
// whose slices are long, a lone thread's).
inline bool signals_due(long long done) { return (done & 0xFFFF) == 0; }

// ---- The steps around the ticks (native_run.cpp) ----------------------------

// The full checks before a run: everything a native tick relies on, found as
// it was written for (see above).  False when the native road does not apply
// now; nothing has been changed then but an empty series given the kind of
// the values about to come.  First the objects stepped ...
bool find_objects(State &S, Found &found, PyObject *self);
// ... then their state.
bool full_checks(State &S, Run &run);
// The dictionaries the run reads watched, where the watcher is available.
void watch_dicts(Run &run);
// The frame counter's hook (see pyact::FrameCount): Python code is about to
// run inside a twin's step, and sees the state of the last finished tick.
void materialize_before_python(void *ctx);
// The snapshot of `n` distinct items (indices into kItems) with their values,
// a new dict as `_build_feedback_snapshot()` makes it.
nb::object new_snapshot(State &S, const int *distinct, const double *values, int n);
// The end of a run of `done` native ticks.  Returns the ticks run.
long long end_run(State &S, Run &run, long long done, bool due, bool finish_generic);
// A run that ran out of memory: the state brought up to the last finished
// tick, MemoryError raised.
[[noreturn]] void out_of_memory(State &S, Run &run, pyact::FrameCount &counting, long long done);

} // namespace vkl::virt
