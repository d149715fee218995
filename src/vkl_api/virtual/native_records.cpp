// The native road's records (see native_records.hpp): the class checks and
// the plan of a twin view.
#include "virtual/native_records.hpp"

#include "core/native/tick_loop.hpp"

#include <string>

namespace vkl::virt {

// ---- Verified classes ------------------------------------------------------------

// Each is verified with the class watched first (a change during the
// lookups, which run no code, would show) and kept only when the checks
// pass.  A class that cannot be watched (one changed so often that the
// interpreter gives it no more version tags) is checked in full on every
// call.
bool self_type_check(State &S, PyTypeObject *t) {
    return S.ok_self.verify((PyObject *) t, [&] {
        if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr)
            return false;
        for (int i = 0; i < kNumStepMethods; ++i)
            if (!seen::class_finds(t, S.n_step_method[i].ptr(), S.orig_methods[i].ptr()))
                return false;
        for (int i = 0; i < kNumStepAttrs; ++i)
            if (!seen::class_finds(t, S.n_step_attr[i].ptr(), nullptr))
                return false;
        return true;
    });
}

bool engine_type_check(State &S, PyTypeObject *t) {
    return S.ok_engine.verify((PyObject *) t, [&] {
        return t->tp_getattro == PyObject_GenericGetAttr && seen::class_finds(t, S.n_step.ptr(), S.engine_step.ptr()) &&
               seen::class_finds(t, S.n_initialized.ptr(), nullptr);
    });
}

bool log_type_check(State &S, PyTypeObject *t) {
    return S.ok_log.verify((PyObject *) t, [&] {
        if (t->tp_getattro != PyObject_GenericGetAttr || !seen::class_finds(t, S.n_append.ptr(), S.log_append.ptr()))
            return false;
        for (int i = 0; i < kLogFields; ++i)
            if (!seen::class_finds(t, S.log_names[i].ptr(), S.log_descr[i].ptr()))
                return false;
        return true;
    });
}

bool no_method_shadowed(State &S, PyObject *sd) {
    for (int i = 0; i < kNumStepMethods; ++i)
        if (dict_get(sd, S.n_step_method[i].ptr()))
            return false;
    return true;
}

// ---- The plan of a twin view ---------------------------------------------------

namespace {

FieldRef view_field(TwinView *v, const char *path) {
    std::string p(path);
    size_t dot = p.find('.');
    return v->find(p.substr(0, dot), p.substr(dot + 1));
}

} // namespace

Plan *plan_for(PyObject *view_obj, TwinView *v) {
    // The view lives in its object, so a plan kept with it was made for this
    // object and never needs replacing (which could free it under a run).
    if (v->consumer_plan)
        return static_cast<Plan *>(v->consumer_plan.get());
    auto pp = std::make_shared<Plan>();
    Plan &p = *pp;
    p.view_obj = view_obj;
    p.v = v;
    p.rows_ok = true;
    auto inp = v->groups.find("inp");
    for (int i = 0; i < kRowSeries; ++i) {
        const SeriesDef &d = kSeries[i];
        FieldRef f = v->find(d.group, d.field);
        p.kind[i] = tel::Kind::Float;
        if (f) {
            p.row[i] = f;
            p.kind[i] = tick::kind_for(f.type);
            if (f.type == CType::UInt64)
                p.u64[p.n_u64++] = f;
            continue;
        }
        if (d.optional && !f && inp != v->groups.end()) {
            nb::handle inp_cls((PyObject *) inp->second.type);
            bool present = true;
            try {
                present = has_attr(inp_cls, d.field);
            } catch (nb::python_error &) {
                present = true;
            }
            if (!present) {
                p.row_nan[i] = true;
                p.inp_missing.push_back(intern_name(d.field));
                continue;
            }
        }
        p.rows_ok = false;
    }
    p.kind[kTimeIndex] = tel::Kind::Float;
    for (int i = 0; i < kRowSeries; ++i) {
        if (!p.row_nan[i] && p.row[i] && p.row[i].type == CType::Double) {
            p.dbl_src[p.n_dbl] = p.row[i].addr;
            p.dbl_col[p.n_dbl++] = i;
        } else if (!p.row_nan[i] && p.row[i] && p.row[i].type == CType::Float) {
            p.f32_src[p.n_f32] = p.row[i].addr;
            p.f32_col[p.n_f32++] = i;
        } else {
            p.other_col[p.n_other++] = i;
        }
    }
    for (int c = 0; c < kNumSeries; ++c)
        p.narrow[c] = p.kind[c] == tel::Kind::Bool;
    for (int k = 0; k < kNumItems; ++k) {
        const ItemDef &d = kItems[k];
        Plan::Src &s = p.items[k];
        s.kind = d.kind;
        switch (d.kind) {
        case ItemKind::Path:
        case ItemKind::Flag:
            s.a = view_field(v, d.path);
            s.ok = (bool) s.a;
            break;
        case ItemKind::VBus:
            s.a = view_field(v, d.path);
            s.b = view_field(v, d.path2);
            s.ok = s.a && s.b;
            break;
        case ItemKind::HasErrors:
            s.ok = true;
            for (size_t j = 0; j < kDebugFlags.size(); ++j) {
                p.debug[j] = v->find("debug", kDebugFlags[j]);
                s.ok = s.ok && p.debug[j];
            }
            break;
        case ItemKind::Const:
        case ItemKind::NaN: s.ok = true; break;
        }
    }
    v->consumer_plan = pp;
    return pp.get();
}

bool inp_port_added(Plan &plan, TwinView *v) {
    if (plan.inp_missing.empty())
        return false;
    PyObject *inp = v->inp()->obj.ptr();
    nb::object idd = nb::steal(instance_dict(inp));
    if (!idd.is_valid())
        return false;
    if (plan.inp_seen.holds(idd.ptr()))
        return false;
    // Marked before the lookups, so that a change on the way shows; kept
    // only where every store to the structure's attributes reaches the
    // dictionary's watchers.
    plan.inp_seen.mark_instance_dict(inp, idd.ptr());
    for (const nb::object &n : plan.inp_missing)
        if (dict_get(idd.ptr(), n.ptr())) {
            plan.inp_seen.forget();
            return true;
        }
    return false;
}

} // namespace vkl::virt
