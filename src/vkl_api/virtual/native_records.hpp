// What the simulated actuator's native road knows and how it knows it is
// still true: the classes as last verified, and the plan of a twin view with
// the records of the last full checks kept with it, each resting on the
// guard "as I last saw it" (core/native/seen.hpp).
// The helpers the native tick loops call on every tick are inline here.
#pragma once

#include "core/native/seen.hpp"
#include "core/native/twin_view.hpp"
#include "virtual/short_writer.hpp"
#include "virtual/state.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace vkl::virt {

using twin::CType;
using twin::FieldRef;
using twin::TwinView;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Verified classes ------------------------------------------------------------

// The full checks of the classes below, each marking the class as seen when
// it passes (see seen::Seen): what they found holds while the class is
// unchanged.
bool self_type_check(State &S, PyTypeObject *t);
bool engine_type_check(State &S, PyTypeObject *t);
bool log_type_check(State &S, PyTypeObject *t);

// The actuator's class defines every stepping method as here and none of
// the stepping attributes.
inline bool self_type_ok(State &S, PyTypeObject *t) {
    return S.ok_self.holds((PyObject *) t) || self_type_check(S, t);
}
// The twin is the engine's wrapper with the engine's own `step`.
inline bool engine_type_ok(State &S, PyTypeObject *t) {
    return t == (PyTypeObject *) S.engine_cls.ptr() && (S.ok_engine.holds((PyObject *) t) || engine_type_check(S, t));
}
// The log is of our class with its own `_append` and slot descriptors.
inline bool log_type_ok(State &S, PyTypeObject *t) {
    return t == (PyTypeObject *) S.log_cls.ptr() && (S.ok_log.holds((PyObject *) t) || log_type_check(S, t));
}

// No stepping method is shadowed in `sd` (an actuator's instance dictionary).
bool no_method_shadowed(State &S, PyObject *sd);

// ---- The plan of a twin view ---------------------------------------------------

// How a twin's field view gives a row and the feedback items: made once per
// view (see plan_for) and kept with it.
struct Plan {
    PyObject *view_obj = nullptr; // the TwinView object it was made for (identity only:
                                  // the view holds its plan, a run holds the view)
    TwinView *v = nullptr;
    bool rows_ok = false;
    FieldRef row[kRowSeries];
    bool row_nan[kRowSeries] = {};
    // The kind of each column (`time` last): what the field's values are in
    // the interpreter, so a series typed by its first value has this kind.
    tel::Kind kind[kNumSeries];
    // UInt64 fields feeding integer columns: a value beyond int64 makes the
    // series a list of objects, which the generic road does.
    int n_u64 = 0;
    FieldRef u64[kRowSeries];
    std::vector<nb::object> inp_missing; // interned names of absent optional inputs
    // The dictionary of `inp` as last found holding none of them: it holds
    // none while it is unchanged.
    seen::Seen inp_seen;
    // Columns of one byte per value (booleans).
    bool narrow[kNumSeries] = {};
    // The row, split for the tick loop: double fields into float series
    // (copied as they are), float fields (widened), and every other slot.
    int n_dbl = 0, n_f32 = 0, n_other = 0;
    const char *dbl_src[kRowSeries], *f32_src[kRowSeries];
    int dbl_col[kRowSeries], f32_col[kRowSeries], other_col[kRowSeries];
    struct Src {
        bool ok = false;
        ItemKind kind = ItemKind::NaN;
        FieldRef a, b;
    } items[kNumItems];
    FieldRef debug[kDebugFlags.size()];
    // The twin's step and field checks as last passed in full: they hold
    // while the dictionaries they read (the wrapper's, its bindings module's
    // and, with optional input ports absent, `inp`'s own) and the structures'
    // classes are unchanged, the wrapper's class allows it, and DT_step's call
    // attributes (which no dictionary holds) are the same.
    struct Checked {
        bool ok = false;
        seen::Seen ad, lib, idd; // idd: not marked when not read
        bool with_idd = false;
        PyTypeObject *owner = nullptr; // the wrapper's class then (see TwinView::class_checks)
        double caches[3] = {0, 0, 0};
        bool initialized = false; // the wrapper's `_initialized` was True
    } checked;
    // The guards of the long runs' cheap test (see Watch in tick.cpp), kept
    // from one run to the next so that arming them again is a few stores:
    // the four dictionaries, then up to 16 classes.
    seen::Seen watch_seen[4 + 16];
    // The actuator's dictionary as last found holding no stepping method.
    seen::Seen sd_keys;
    // The actuator's dictionary, marked before each twin step of a short run
    // or a one-tick call: a change from C while the twin steps (no Python
    // frame) is seen after it.  Kept past their own stores (Seen::take_own),
    // so that the next call finds it unchanged when nothing else changed it.
    seen::Seen sd_seen;
    // What a short run or a one-tick call that ended so left in that
    // dictionary, found there or stored by it: plain values, no references,
    // that stand while sd_seen holds.  Recorded only where `_connected` is
    // True.
    struct SdFacts {
        bool ok = false;
        bool callback_none = false;
        double setpoint = 0; // `_setpoint`, an exact float
        long long divider = 0;
        long long count = 0; // `_simulation_step_count`, the int it stored
        PyObject *load = nullptr; // `_load_value`, an exact float (compared only)
        double load_value = 0;
    } facts;
    // The feedback items as a run last found them: the list's members and
    // the distinct member indices they give (members are compared by
    // address: the enumeration's members live as long as the module).
    struct ItemsSeen {
        Py_ssize_t n = -1;
        PyObject *members[16] = {};
        int n_distinct = 0;
        int distinct[kNumItems] = {};
        // The list `items` (an exact list) holds these members now.
        bool holds(PyObject *items) const {
            return PyList_GET_SIZE(items) == n && std::equal(members, members + n, ((PyListObject *) items)->ob_item);
        }
    } items_seen;
    // The log's series as a short run last left them: the log's slots (the
    // whole run of words, see State::log_slots_begin) and each series'
    // column, valid while no column's storage changed anywhere since (a
    // series freed, or one giving its column up, changes the storage
    // generation).  Compared by address only.
    struct LogSeen {
        PyObject *log = nullptr;
        uint64_t generation = 0;
        PyObject *slots[kLogFields] = {};
        tel::Column *cols[kNumSeries] = {};
        // `log`, whose slots are the run of words at `now`, is as recorded.
        bool holds(PyObject *log_now, PyObject *const *now) const {
            return log == log_now && generation == tel::storage_generation &&
                   std::memcmp(slots, now, sizeof slots) == 0;
        }
    } log_seen;
    // The counters under which the short runs' writer was last found
    // holding exactly the columns of `log_seen`: it does while they are
    // unchanged.  (`log_seen` is rewritten only after a change of storage,
    // or with the columns the writer holds, or after the writer took new
    // ones: every case but the second moves a counter.)  Then the writer
    // itself (see ShortWriter), kept as long as the plan.
    struct WriterSeen {
        bool ok = false;
        uint64_t storage = 0, moves = 0;
        bool now() const { return ok && storage == tel::storage_generation && moves == tel::cursor_moves; }
    } short_writer_seen;
    ShortWriter short_writer;
};

// The view's plan, made on first use and kept with the view (so any number of
// actuators stepping in turn each find theirs at once); it lives as long as
// the view, which its users hold meanwhile.
Plan *plan_for(PyObject *view_obj, TwinView *v);

// An optional input port that the plan reads as absent (NaN) has appeared
// as a plain attribute of `inp`.
bool inp_port_added(Plan &plan, TwinView *v);

// Whether the record of the last full step and field checks still holds for
// what the rest of a tick reads after the twin's step, the fields of (act,
// ad): neither `ad` nor `idd` (`inp`'s own dictionary, when optional ports are
// absent; both watched) changed, nor any class they depend on.
inline bool fields_fresh(const Plan::Checked &c, TwinView *v, PyObject *act, PyObject *ad, PyObject *idd) {
    if (!c.ok || !c.ad.holds(ad) || c.with_idd != (idd != nullptr) || (idd && !c.idd.holds(idd)))
        return false;
    if (Py_TYPE(act) != c.owner || c.owner != v->owner_type)
        return false;
    const TwinView::ClassChecks &cc = v->class_checks(); // (kept while the class is as seen)
    if (!cc.fields || !cc.tick || !cc.step)
        return false;
    for (const TwinView::GroupClass &g : v->group_classes())
        if (Py_TYPE(g.obj) != g.type || !g.seen->holds((PyObject *) g.type))
            return false;
    return true;
}

// ... and for the twin's step as well: nor did the bindings module's
// dictionary `libd` (watched) change, nor DT_step's call attributes (which no
// dictionary holds).
inline bool checked_fresh(const Plan::Checked &c, TwinView *v, PyObject *act, PyObject *ad, PyObject *libd,
                          PyObject *idd) {
    return fields_fresh(c, v, act, ad, idd) && c.lib.holds(libd) && PyModule_CheckExact(v->lib.ptr()) &&
           v->call_unchanged();
}

} // namespace vkl::virt
