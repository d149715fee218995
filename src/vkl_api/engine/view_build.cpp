/*
 * Builds a TwinView of a wrapper object so native code can reach its ctypes fields and call
 * DT_step directly. build_view walks the group names; for each one, build_group records the
 * structure's base address and the offset and C type of every plain number field. build_step_part
 * then checks that DT_step is a cdecl foreign function with no errcheck, an accepted return type
 * and, when argtypes is set, one matching argument type. Only then does it store the function and
 * model addresses, the getters of the function's class and the inp field references. Any error
 * during building yields None, and the wrapper keeps to the generic path.
 */
#include "engine/view_build.hpp"

#include "engine/py_helpers.hpp"
#include "engine/twin_calls.hpp"

#include <nanobind/stl/string.h>

#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vkl::engine {

using vkl::twin::FieldRef;
using vkl::twin::GroupView;
using vkl::twin::TwinView;

namespace {

// Linear search by identity of the exact class, so a subclass of c_int is not found and a field of
// that type is skipped.
bool lookup_ctype(State &S, PyObject *cls, CType &out) {
    for (auto &e : S.ctype_table)
        if (e.first == cls) {
            out = e.second;
            return true;
        }
    return false;
}

// Fill one group from the ctypes descriptors of a structure object.
bool build_group(State &S, GroupView &gv, nb::handle obj, const char *name) {
    nb::object c = ctypes_mod(S);
    // Only ctypes.Structure instances can be viewed as a group.
    if (!isinstance_of(obj, S.structure))
        return false;
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    // What is read of the class below holds while it stays as it is now.
    if (!gv.type_seen.mark((PyObject *) tp))
        return false;
    gv.name = intern_name(name);
    gv.obj = nb::borrow(obj);
    gv.type = tp;
    uintptr_t base = (uintptr_t) PyLong_AsUnsignedLongLong(c.attr("addressof")(obj).ptr());
    if (PyErr_Occurred())
        raise_pending();
    long long size = as_ll(c.attr("sizeof")(obj));
    // A null address or a non-positive size leaves the group unbuilt; base and size bound every
    // field check below.
    if (base == 0 || size <= 0)
        return false;
    gv.base = (char *) base;
    gv.size = (size_t) size;

    nb::handle cls((PyObject *) tp);
    nb::object mro = nb::getattr(cls, "__mro__");
    std::unordered_map<std::string, bool> seen;
    // Walks the MRO from the most derived class outward, so a name declared by a subclass shadows
    // the same name in a base; seen records each name the first time it appears, including names
    // that are then skipped as bit fields or unknown types.
    for (nb::handle k : mro) {
        if (!issubclass_of(k, S.structure))
            continue;
        // A class __dict__ is a read-only mapping proxy; copying it gives a plain dict for
        // contains and indexing.
        nb::dict own = nb::borrow<nb::dict>(nb::getattr(k, "__dict__").attr("copy")());
        if (!own.contains("_fields_"))
            continue;
        nb::object fields = own["_fields_"];
        for (nb::handle entry : fields) {
            if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 2)
                continue;
            nb::handle fname = PyTuple_GET_ITEM(entry.ptr(), 0);
            if (!PyUnicode_Check(fname.ptr()))
                continue;
            std::string key = utf8_text(fname);
            if (seen.count(key))
                continue;
            seen[key] = true;
            // A three-element entry carries a bit width, so its bytes do not hold the value alone;
            // its name is already marked as seen, so a base's field of the same name is not taken
            // instead.
            if (PyTuple_GET_SIZE(entry.ptr()) != 2)
                continue; // bit field
            CType ct;
            if (!lookup_ctype(S, PyTuple_GET_ITEM(entry.ptr(), 1), ct))
                continue;
            // The descriptor is looked up through the instance's type tp, not through k, and must
            // be exactly the ctypes field descriptor class; a property or other object under that
            // name leaves the field out.
            nb::object d = nb::steal(seen::class_lookup(tp, fname.ptr()));
            if (!d.is_valid() || (PyObject *) Py_TYPE(d.ptr()) != S.cfield_type.ptr())
                continue;
            long long off = as_ll(nb::getattr(d, "offset"));
            long long fsize = as_ll(nb::getattr(d, "size"));
            long long tsize = as_ll(c.attr("sizeof")(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1))));
            // Rejects negative offsets, descriptors whose size differs from the declared type's
            // sizeof, and fields that run past the object; for example offset 12 with size 8 in a
            // 16-byte structure fails because 20 > 16.
            if (off < 0 || fsize != tsize || off + fsize > size)
                continue;
            // gv.obj holds a reference to the structure whose buffer this pointer addresses.
            gv.fields[key] = FieldRef{gv.base + off, ct};
        }
    }
    return true;
}

// The negation of seen::class_finds for the name with no result slot; callers skip an attribute
// when this returns true.
bool class_defines(PyTypeObject *tp, const char *name) {
    nb::str n(name);
    return !seen::class_finds(tp, n.ptr(), nullptr);
}

void build_step_part(State &S, TwinView &v, nb::handle self, nb::dict wd) {
    nb::object c = ctypes_mod(S);
    PyTypeObject *owner = v.owner_type;
    // The step part is built only when both _lib and model sit in the instance dictionary and
    // class_defines is false for both names.
    if (class_defines(owner, "_lib") || class_defines(owner, "model") || !wd.contains("_lib") ||
        !wd.contains("model"))
        return;
    nb::object lib = wd["_lib"];
    // _lib must be exactly a module, and DT_step is read from the module's dict, so no
    // module-level __getattr__ takes part.
    if (!PyModule_CheckExact(lib.ptr()))
        return;
    nb::dict ld = nb::borrow<nb::dict>(PyModule_GetDict(lib.ptr()));
    if (!ld.contains("DT_step"))
        return;
    nb::object fn = ld["DT_step"];
    if (!isinstance_of(fn, S.cfuncptr))
        return;
    // A plain C call: no Python API, no errno or last-error swapping (which
    // the native call would not reproduce).
    long long flags = as_ll(nb::getattr(fn, "_flags_"));
    long long cdecl = as_ll(c.attr("_FUNCFLAG_CDECL"));
    long long special = as_ll(c.attr("_FUNCFLAG_PYTHONAPI")) | as_ll(c.attr("_FUNCFLAG_USE_ERRNO"));
    nb::object lasterror = attr_or_none(c, "_FUNCFLAG_USE_LASTERROR");
    if (!lasterror.is_none())
        special |= as_ll(lasterror);
    // For example, flags with the cdecl bit set and no Python-API, errno or last-error bit pass; a
    // function that has any of those bits, or lacks the cdecl bit, returns here.
    if ((flags & special) || !(flags & cdecl))
        return;
    nb::object model = wd["model"];
    if (!isinstance_of(model, S.structure))
        return;
    nb::object restype = nb::getattr(fn, "restype");
    nb::object argtypes = nb::getattr(fn, "argtypes");
    nb::object errcheck = nb::getattr(fn, "errcheck");
    // A function with an errcheck hook is left to the generic path, since calling its address
    // directly would not run the hook.
    if (!errcheck.is_none())
        return;
    // The return type must be None or one of the classes in State.safe_restypes; any other type
    // ends the step part.
    bool rt_ok = restype.is_none();
    for (PyObject *t : S.safe_restypes)
        rt_ok = rt_ok || restype.ptr() == t;
    if (!rt_ok)
        return;
    if (!argtypes.is_none()) {
        // The converters ctypes uses were fixed when argtypes was set; the
        // object itself (tuple or list) is checked for identity before each use.
        nb::object seq = nb::borrow(argtypes);
        // A list argtypes is compared as a tuple of the same items; exactly one argument is
        // accepted, either POINTER of the model's own class or c_void_p.
        if (PyList_CheckExact(seq.ptr()))
            seq = nb::steal(PyList_AsTuple(seq.ptr()));
        if (!PyTuple_CheckExact(seq.ptr()) || PyTuple_GET_SIZE(seq.ptr()) != 1)
            return;
        nb::handle a0 = PyTuple_GET_ITEM(seq.ptr(), 0);
        // ctypes caches POINTER results per class, so the usual argtypes declaration yields this
        // same object and the identity test holds.
        nb::object ptr_t = c.attr("POINTER")(nb::handle((PyObject *) Py_TYPE(model.ptr())));
        if (!a0.is(ptr_t) && !a0.is(c.attr("c_void_p")))
            return;
        v.step_arg0 = nb::borrow(a0);
    }
    uintptr_t addr = cfunc_address(S, fn);
    uintptr_t maddr = (uintptr_t) PyLong_AsUnsignedLongLong(c.attr("addressof")(model).ptr());
    if (PyErr_Occurred())
        raise_pending();
    // A null function or model address leaves step_fn unset, so no native step is offered.
    if (!addr || !maddr)
        return;
    // Direct getters of restype / argtypes / errcheck (descriptors of the
    // function's class), used while that class is as it is now.
    PyTypeObject *ft = Py_TYPE(fn.ptr());
    // Once per function class, the C getters of restype, argtypes and errcheck are taken from that
    // class's getset descriptors. If any one is missing or has no getter, fn_type stays unset and
    // the mark is forgotten.
    if (v.fn_type_seen.mark((PyObject *) ft)) {
        const char *attrs[] = {"restype", "argtypes", "errcheck"};
        // The attribute list must match the length of fn_get: three slots, in the order restype,
        // argtypes, errcheck.
        static_assert(std::size(attrs) == std::extent_v<decltype(TwinView::fn_get)>);
        bool ok = true;
        for (size_t i = 0; i < std::size(attrs) && ok; ++i) {
            nb::str an(attrs[i]);
            nb::object held = nb::steal(seen::class_lookup(ft, an.ptr()));
            PyObject *d = held.ptr();
            // Each attribute must be a getset descriptor with a C getter; anything else, such as a
            // Python property on a subclass, rejects this class of function.
            if (!d || !Py_IS_TYPE(d, &PyGetSetDescr_Type) || !((PyGetSetDescrObject *) d)->d_getset->get) {
                ok = false;
                break;
            }
            v.fn_get[i] = ((PyGetSetDescrObject *) d)->d_getset->get;
            v.fn_closure[i] = ((PyGetSetDescrObject *) d)->d_getset->closure;
        }
        if (ok)
            v.fn_type = ft;
        else
            v.fn_type_seen.forget();
    }
    // The step fields are stored only after every check above passed; any earlier return leaves
    // all of them unset.
    v.lib = lib;
    v.step_obj = fn;
    v.step_restype = restype;
    v.step_argtypes = argtypes;
    v.step_errcheck = errcheck;
    v.model_obj = model;
    v.model = (void *) maddr;
    v.step_fn = (TwinView::StepFn) addr;

    // The inputs that `step` and the home tick write.
    auto g = v.groups.find("inp");
    // Without an inp group the step fields stay set, but no input references are filled and
    // inputs_native is not assigned here.
    if (g == v.groups.end())
        return;
    const GroupView &inp = g->second;
    auto field = [&](const char *n) {
        auto f = inp.fields.find(n);
        return f == inp.fields.end() ? FieldRef{} : f->second;
    };
    v.in_reset_pos = field("ResetPos");
    v.in_reference = field("Reference");
    v.in_load = field("Load");
    // Reference and Load must both be present and take floats before the inputs can be written
    // natively.
    bool ok = v.in_reference && v.in_load && twin::takes_float(v.in_reference.type) &&
              twin::takes_float(v.in_load.type);
    nb::handle inp_cls((PyObject *) inp.type);
    // Each optional inport is a float-taking field, missing from the class altogether (noted in
    // in_opt_missing_any), or present in some other form, which turns the native input path off.
    for (size_t i = 0; i < std::size(twin::kOptionalInports); ++i) {
        v.in_opt[i] = field(twin::kOptionalInports[i]);
        if (v.in_opt[i]) {
            ok = ok && twin::takes_float(v.in_opt[i].type);
        } else if (has_attr(inp_cls, twin::kOptionalInports[i])) {
            ok = false; // present, but not a plain number field
        } else {
            v.in_opt_missing_any = true;
        }
    }
    nb::str apply_name("_apply_optional_inports");
    nb::object apply_held = nb::steal(seen::class_lookup(owner, apply_name.ptr()));
    PyObject *apply = apply_held.ptr();
    v.apply_fn = nb::borrow(apply ? apply : Py_None);
    // Native inputs also need the class's _apply_optional_inports to be exactly the function kept
    // in State.apply_fn, so a subclass that overrides it leaves inputs_native false.
    v.inputs_native = ok && apply && apply == S.apply_fn.ptr();
}

} // namespace

nb::object build_view(State &S, nb::handle self) {
    try {
        TwinView v;
        v.owner_type = Py_TYPE(self.ptr());
        nb::dict wd = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
        // Each group is taken only from the instance dictionary; a name absent there, or refused
        // by build_group, is simply left out of the view.
        for (const char *name : twin::kGroupNames) {
            if (class_defines(v.owner_type, name) || !wd.contains(name))
                continue;
            GroupView gv;
            if (build_group(S, gv, wd[name], name))
                v.groups.emplace(name, std::move(gv));
        }
        // With no group at all there is nothing to view.
        if (v.groups.empty())
            return nb::none();
        build_step_part(S, v, self, wd);
        // The view is moved into a new Python object, so no copy of its field map is made.
        return nb::cast(std::move(v), nb::rv_policy::move);
    } catch (nb::python_error &) {
        return nb::none();
    } catch (std::exception &) {
        // Other C++ exceptions may come with an interpreter error already set; it is cleared
        // before returning None.
        PyErr_Clear();
        return nb::none();
    }
}

} // namespace vkl::engine
