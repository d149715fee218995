// The simulated actuator's module state, built once per import.
#include "virtual/state.hpp"

#include "core/native/seen.hpp"
#include "core/native/twin_view.hpp"
#include "core/py/pyutil.hpp"

#include <structmember.h>

#include <algorithm>
#include <string>

namespace vkl::virt {

namespace {

// The interned attribute names of the module besides the stepping
// machinery's and the log's: one row per name.
const NameRow<State> kNames[] = {
    {&State::n_step, "step"},
    {&State::n_append, "_append"},
    {&State::n_native_view, "_native_view"},
    {&State::n_initialized, "_initialized"},
    {&State::n_list_append, "append"},
    {&State::n_split, "split"},
    {&State::n_initialize, "initialize"},
    {&State::n_set_enable, "set_enable"},
    {&State::n_mode, "_mode"},
    {&State::n_current_mode, "_current_mode"},
    {&State::n_enabled, "_enabled"},
    {&State::n_value, "value"},
    {&State::n_name, "name"},
    {&State::n_qualname, "__qualname__"},
    {&State::n_tracked, "_tracked_numeric_values"},
    {&State::n_configured_model, "_configured_model_name"},
    {&State::n_model, "_model"},
    {&State::n_torque_performance, "_torque_performance"},
    {&State::n_speed_performance, "_speed_performance"},
    {&State::n_logger, "logger"},
    {&State::n_set_address, "set_address"},
    {&State::n_parameter_paths, "_PARAMETER_PATHS"},
};

// Casts without a check, so the handle must hold a class object.
PyTypeObject *type_of(nb::handle h) { return (PyTypeObject *) h.ptr(); }

} // namespace

nb::object dict_copy(nb::handle v) {
    // An exact dict is copied directly; a subclass or any other mapping goes through dict(v),
    // which may run its own code.
    if (PyDict_CheckExact(v.ptr()))
        return steal_or_raise(PyDict_Copy(v.ptr()));
    return steal_or_raise(PyObject_CallOneArg((PyObject *) &PyDict_Type, v.ptr()));
}

StateP make_state(nb::module_ &m) {
    // Each of the four module attributes read below must exist, or the attribute lookup raises
    // before any name is interned.
    auto s = std::make_shared<State>();
    State &S = *s;
    S.g = nb::borrow<nb::dict>(m.attr("__dict__"));
    S.nan = m.attr("nan");
    S.base_cls = m.attr("KavrelActuatorBase");
    S.engine_cls = m.attr("ActuatorWrapper");
    intern_names(S, kNames);
    {
        PyObject *st = seen::class_lookup(type_of(S.engine_cls), S.n_step.ptr());
        // A missing step becomes None, so engine_step is never an empty handle.
        S.engine_step = st ? nb::steal(st) : nb::none();
    }
    {
        nb::handle vt = nb::type<twin::TwinView>();
        // The handle is invalid when TwinView has no binding, and view_type then stays null.
        S.view_type = vt.is_valid() ? (PyTypeObject *) vt.ptr() : nullptr;
    }
    nb::object VKL_Items = S.base_cls.attr("VKL_Items");
    // items[k] and kItems[k] name the same member; a member missing from VKL_Items raises here.
    for (int k = 0; k < kNumItems; ++k)
        S.items[k] = VKL_Items.attr(kItems[k].member);

    for (int i = 0; i < kLogFields; ++i)
        S.log_names[i] = intern_name(log_field_name(i));
    for (int i = 0; i < kRowSeries; ++i) {
        S.series_group[i] = intern_name(kSeries[i].group);
        S.series_field[i] = intern_name(kSeries[i].field);
    }
    // An item's path, with its two parts (structure, field) looked up by the
    // path's own interned text.
    auto path_obj = [&](const char *path) -> nb::object {
        // Items without a path or second path keep an invalid object in item_path or item_path2.
        if (!path)
            return nb::object();
        std::string p(path);
        // For "meas.pos" the parts are "meas" and "pos", split at the first dot.
        size_t dot = p.find('.');
        nb::object o = intern_name(path);
        // The key is the interned path object itself, so read_path's lookup matches by pointer; a
        // path shared by several items, such as meas.pos, is stored again with the same parts.
        S.path_parts[o.ptr()] = {intern_name(p.substr(0, dot).c_str()), intern_name(p.substr(dot + 1).c_str())};
        return o;
    };
    for (int k = 0; k < kNumItems; ++k) {
        S.item_path[k] = path_obj(kItems[k].path);
        S.item_path2[k] = path_obj(kItems[k].path2);
    }
    for (int i = 0; i < kNumStepMethods; ++i)
        S.n_step_method[i] = intern_name(kStepMethods[i]);
    for (int i = 0; i < kNumStepAttrs; ++i)
        S.n_step_attr[i] = intern_name(kStepAttrs[i]);
    return s;
}

void note_log_class(State &S, nb::object cls) {
    S.log_cls = cls;
    PyTypeObject *t = type_of(cls);
    for (int i = 0; i < kLogFields; ++i) {
        nb::object d = nb::steal(seen::class_lookup(t, S.log_names[i].ptr()));
        // Only a slot made by __slots__ reads as a member descriptor with an offset; a property or
        // a missing name stops the build.
        if (!d.is_valid() || Py_TYPE(d.ptr()) != &PyMemberDescr_Type)
            raise(PyExc_RuntimeError, "telemetry log slots are not member descriptors");
        // The slot's byte position inside an instance, which log_slot reads directly.
        S.log_off[i] = ((PyMemberDescrObject *) d.ptr())->d_member->offset;
        S.log_descr[i] = d;
    }
    // The slots fill one run of words (in the class's own order).
    Py_ssize_t lo = S.log_off[0], hi = S.log_off[0];
    for (int i = 0; i < kLogFields; ++i) {
        lo = std::min(lo, S.log_off[i]);
        hi = std::max(hi, S.log_off[i]);
    }
    S.log_slots_begin = lo;
    // Contiguous when the spread is one pointer per gap: slots at 16, 24 and 32 with 8-byte
    // pointers give 32 - 16 = 16 = 2 * 8.
    S.log_slots_contiguous = hi - lo == (kLogFields - 1) * (Py_ssize_t) sizeof(PyObject *);
    // Stays an invalid object when the class finds no _append.
    S.log_append = nb::steal(seen::class_lookup(t, S.n_append.ptr()));
}

void note_actuator_class(State &S, nb::object cls) {
    S.virt_cls = cls;
    PyTypeObject *t = type_of(cls);
    for (int i = 0; i < kNumStepMethods; ++i) {
        PyObject *o = seen::class_lookup(t, S.n_step_method[i].ptr());
        // These are the functions own_method compares later lookups against; a method the class
        // does not find is kept as None.
        S.orig_methods[i] = o ? nb::steal(o) : nb::none();
    }
}

} // namespace vkl::virt
