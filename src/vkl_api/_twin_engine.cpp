// Digital-twin engine: one isolated instance of a digital-twin shared library
// (private copy, bindings imported afresh, lifecycle, structures, accessors).
//
// Loading and binding go through the interpreter's importlib and ctypes, so
// the twin's structures are the ctypes structures themselves.  The hot
// operations (step, the warm-up loop, the home tick) run natively through a
// per-wrapper field view (core/native/twin_view.hpp) whenever the wrapper's current
// state allows it, and through ctypes otherwise, with the same effect.
// This file is the module's Python surface; the module state, the calls into
// the twin and the building of the field view live in engine/.
#include "core/native/twin_view.hpp"
#include "core/plain/shared_docs.hpp"
#include "core/py/pyutil.hpp"
#include "engine/py_helpers.hpp"
#include "engine/state.hpp"
#include "engine/twin_calls.hpp"
#include "engine/view_build.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace nb = nanobind;
using namespace vkl;
using namespace vkl::engine;
using vkl::twin::TwinView;

namespace {

// Quiet NaN reported by `get_impedance_gains` and `get_filter_cutoffs` for fields the loaded twin
// lacks, so the result dictionaries always hold a float under every key.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- text globals -------------------------------------------------------------------

nb::object unknown() { return nb::str("unknown"); }

// Turns any bytes-like value into text or "unknown". It calls bytes(raw), keeps what comes before
// the first NUL, decodes that as strict UTF-8 and rejects text with a non-printable character
// other than tab, CR or LF. For example, b"M1\x00junk" gives "M1", b"\x00abc" gives "unknown", and
// b"A\x07" gives "unknown".
nb::object decode_c_string_bytes(nb::handle raw_value) {
    // bytes() also accepts an int. For example, 5 becomes five zero bytes, which truncate to
    // length 0 and yield "unknown". A negative int raises ValueError and also yields "unknown".
    PyObject *b = PyObject_CallOneArg((PyObject *) &PyBytes_Type, raw_value.ptr());
    if (!b) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return unknown();
        }
        // Errors other than TypeError or ValueError are not swallowed; they propagate to the
        // caller.
        raise_pending();
    }
    // The bytes object is held in a reference here, so `data` stays valid for the rest of the
    // function.
    nb::object bytes = nb::steal(b);
    const char *data = PyBytes_AS_STRING(b);
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    // A C string ends at its first NUL, so everything after it is dropped even when the buffer is
    // longer.
    const void *nul = std::memchr(data, 0, (size_t) n);
    if (nul)
        n = (const char *) nul - data;
    // An empty name (nothing before the NUL) is reported as "unknown" rather than as "".
    if (n == 0)
        return unknown();
    // Strict decoding: any invalid UTF-8 sequence fails the whole value instead of being replaced.
    PyObject *s = PyUnicode_DecodeUTF8(data, n, "strict");
    if (!s) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return unknown();
        }
        raise_pending();
    }
    nb::object text = nb::steal(s);
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    // One non-printable character anywhere rejects the whole string, so control bytes or garbage
    // from a library never reach callers as text.
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(s, i);
        if (!Py_UNICODE_ISPRINTABLE(ch) && ch != '\t' && ch != '\r' && ch != '\n')
            return unknown();
    }
    return text;
}

// Docstring attached to `get_sim_time_step_s` in bind_identity.
const char *kTimeStepDoc =
    "Return the DTwin simulation step time in seconds.\n\n"
    "        Current generated artifacts do not expose time-step metadata. Future\n"
    "        artifacts can provide a ``get_sim_time_step_s()`` symbol, which this\n"
    "        wrapper then uses automatically; otherwise it falls back to the time\n"
    "        step of the current generated model.\n"
    "        ";


// ---- module functions ---------------------------------------------------------------
nb::object get_default_dtwin_time_step_s(State &S) { return module_global(S.g, "_DTWIN_DEFAULT_TIME_STEP_S"); }

// Converts a duration into a tick count with Python's round() (ties go to even), never returning
// fewer than 1. For example, 1.0 s at 5e-05 s gives 20000 ticks, while 1e-05 s gives round(0.2) =
// 0, which is clamped to 1. The result is a Python int.
nb::object steps_for_duration(nb::handle duration_s, nb::handle time_step_s) {
    double d = arg_float(duration_s);
    double ts = arg_float(time_step_s);
    // A zero or negative step would divide by zero or give a negative count, so it is refused
    // before dividing.
    if (ts <= 0) {
        raise(PyExc_RuntimeError, "Invalid DTwin simulation timestep: " + py_str(nb::repr(nb::float_(ts))));
    }
    nb::object n = builtins().attr("round")(nb::float_(d / ts));
    nb::object one = nb::int_(1);
    // PyObject_RichCompareBool returns -1 on error, 0 for false and 1 for true. Only -1 raises.
    int lt = PyObject_RichCompareBool(n.ptr(), one.ptr(), Py_LT);
    if (lt < 0)
        raise_pending();
    // The constant 1 is returned only when round() gave less than 1. Otherwise round()'s own
    // integer is returned.
    return lt ? one : n;
}

// ---- ActuatorWrapper: construction and lifecycle ------------------------------------------
void init(State &S, nb::handle self, nb::handle shared_lib_path, nb::handle ctypes_path) {
    // Both paths are validated as strings before any file is touched, so a wrong type fails
    // without creating a temp directory.
    nb::str lib = arg_str(shared_lib_path, "shared_lib_path");
    nb::str bind = arg_str(ctypes_path, "ctypes_path");
    nb::object Path = module_global(S.g, "Path"), C;
    // The order matters. `_load_isolated` sets `_lib` and `tmp_dir`, and `_bind_ctypes` reads
    // `_lib`. Both are called through attribute lookup, so a subclass override is used.
    self.attr("_load_isolated")(Path(lib), Path(bind));
    self.attr("_bind_ctypes")();
    // Wrapper-side defaults. The cached torque and impedance references that
    // `set_torque_feedforward` and `set_impedance_references` update start at zero.
    nb::setattr(self, "_initialized", nb::bool_(false));
    nb::setattr(self, "_feedforward_gain", nb::float_(0.0));
    nb::setattr(self, "_reference_feedforward_torque", nb::float_(0.0));
    nb::setattr(self, "_impedance_speed_reference", nb::float_(0.0));
    nb::setattr(self, "_impedance_acceleration_reference", nb::float_(0.0));
    nb::setattr(self, "id_tag", nb::none());
    // The native field view is built last, once the structure attributes and the cached references
    // are all in place.
    nb::setattr(self, "_native_view", build_view(S, self));
    C = module_global(S.g, "ActuatorWrapper");
    // Class-wide counter: incremented once per construction and decremented once per `terminate`.
    // `initialize` does not change it.
    nb::setattr(C, "instance_count", nb::getattr(C, "instance_count") + nb::int_(1));
}

// Runs the twin's initialisation, then a calibration warm-up with the motor on. It then switches
// the motor off, ticks once, raises ResetPos and ticks once more, and finally writes the requested
// control mode.
void initialize(State &S, nb::handle self, nb::handle mode) {
    // The mode is converted before the initialised check, so a bad mode raises TypeError even on
    // an initialised twin.
    nb::object code = arg_int(mode, "mode"), n;
    if (truth(nb::getattr(self, "_initialized")))
        raise(PyExc_RuntimeError, "Simulator already initialized. Call terminate() first.");
    call_with_model(S, self, "DT_initialize");
    set_inp(self, "Enable", nb::getattr(self, "MOTOR_ON"));
    set_inp(self, "ResetPos", nb::bool_(false));
    // Calibration mode (code 1) is forced during the warm-up, whatever mode was requested.
    set_inp(self, "ControlType", module_global(S.g, "_DTWIN_CONTROL_CALIBRATION"));
    set_inp(self, "Load", nb::float_(0.0));
    set_inp(self, "Reference", nb::float_(0.0));
    // The cached optional references are copied into `inp` before the warm-up, so the warm-up
    // ticks see them too.
    self.attr("_apply_optional_inports")();
    // Both the warm-up duration and the step helper are looked up as module globals at call time.
    // With the defaults, 1.0 s / 5e-05 s = 20000 ticks.
    n = module_global(S.g, "_steps_for_duration")(module_global(S.g, "_DTWIN_INITIALIZATION_WARMUP_S"),
                                                  self.attr("get_sim_time_step_s")());
    ticks(S, self, as_ll(n));
    // After the warm-up the motor is switched off for one tick. It stays off when `initialize`
    // returns; `set_enable` switches it back on.
    set_inp(self, "Enable", nb::getattr(self, "MOTOR_OFF"));
    tick(S, self);
    // A raised ResetPos held through one tick makes the twin take its current position as zero.
    set_inp(self, "ResetPos", nb::bool_(true));
    tick(S, self);
    // The requested mode is written only now, after calibration, so the first `step` runs in that
    // mode.
    set_inp(self, "ControlType", code);
    // The flag is set only after every step has succeeded. If an exception occurs midway,
    // `_initialized` stays False even though DT_initialize already ran.
    nb::setattr(self, "_initialized", nb::bool_(true));
}

// Advances the twin by one tick. `step` does not check `_initialized`; calling it before
// `initialize` is not refused here.
void step(State &S, nb::handle self, nb::handle ref_value, nb::handle load) {
    // Both arguments are converted before anything is written, so a non-numeric load leaves the
    // inputs untouched.
    double ref = arg_float(ref_value);
    double ld = arg_float(load);
    // Returns early when the native path performed the whole tick. Otherwise the same inputs go
    // through ctypes below.
    if (twin::native_step(self, ref, ld))
        return;
    set_inp(self, "Reference", nb::float_(ref));
    set_inp(self, "Load", nb::float_(ld));
    // The optional references are reapplied on every tick, so cached values reach the twin even if
    // `inp` was written elsewhere.
    self.attr("_apply_optional_inports")();
    generic_tick(S, self);
}

// Ends the twin's run, decrements `instance_count` and deletes the temp directory holding the
// library copy. The library stays loaded, which is why `initialize` can run again.
void terminate(State &S, nb::handle self) {
    if (!truth(nb::getattr(self, "_initialized")))
        raise(PyExc_RuntimeError, "Simulator not initialized. Call initialize() first.");
    // Calls the twin's terminate routine with the model structure.
    call_with_model(S, self, "DT_terminate");
    nb::setattr(self, "_initialized", nb::bool_(false));
    nb::object C = module_global(S.g, "ActuatorWrapper"), tmp;
    // Decremented only here, on a successful terminate.
    nb::setattr(C, "instance_count", nb::getattr(C, "instance_count") - nb::int_(1));
    // A twin initialised again after `terminate` runs on the loaded copy
    // whose directory is already gone: nothing is left to remove then.
    tmp = nb::getattr(self, "tmp_dir");
    // `tmp_dir` stays set after removal. A second terminate (after a re-initialize) finds the path
    // missing and skips rmtree.
    if (truth(module_global(S.g, "Path")(tmp).attr("exists")()))
        module_global(S.g, "shutil").attr("rmtree")(tmp);
}

// ---- loading and binding ---------------------------------------------------------------
void load_isolated(State &S, nb::handle self, nb::handle lib_path, nb::handle binding_path) {
    // Executes the bindings source as a fresh module named "dtwin", copies the shared library into
    // a new temp directory and opens the copy. Each wrapper therefore gets its own loaded image
    // and static state. The bindings' foreign functions are then rebound to that image.
    nb::object util = module_global(S.g, "importlib").attr("util"), resolved_binding, spec, module, resolved_lib, tmp,
               copy, c, handle;
    // The bindings path is resolved to an absolute path before it is handed to importlib.
    resolved_binding = binding_path.attr("resolve")();
    spec = util.attr("spec_from_file_location")("dtwin", resolved_binding);
    // spec_from_file_location returns None (or a spec without a loader) for a path it cannot
    // import. This becomes an ImportError naming the given path.
    if (spec.is_none() || nb::getattr(spec, "loader").is_none())
        raise_text(PyExc_ImportError, concat_text({nb::str("Could not load digital-twin bindings from "),
                                                   steal_or_raise(PyObject_Str(binding_path.ptr()))}));
    module = util.attr("module_from_spec")(spec);
    // Runs the bindings source inside the new module. This is the only execution of that code for
    // this wrapper.
    nb::getattr(spec, "loader").attr("exec_module")(module);
    resolved_lib = lib_path.attr("resolve")();
    // mkdtemp creates a new, uniquely named directory on each call, so wrappers never share a
    // copy.
    tmp = module_global(S.g, "Path")(module_global(S.g, "tempfile").attr("mkdtemp")());
    nb::setattr(self, "tmp_dir", tmp);
    copy = tmp / nb::getattr(resolved_lib, "name");
    // The dynamic loader hands back the already-loaded image when the same file is opened twice. A
    // copy at a new path is therefore what gives each wrapper its own globals.
    module_global(S.g, "shutil").attr("copy2")(resolved_lib, copy);
    c = module_global(S.g, "ctypes");
    // RTLD_LOCAL keeps the copy's symbols out of the global namespace used to resolve other
    // libraries.
    handle = c.attr("CDLL")(nb::str(copy), nb::arg("mode") = c.attr("RTLD_LOCAL"));
    // `_dll` is the raw handle. `bind_optional_global`, `decode_optional_c_string` and
    // `get_sim_time_step_s` read exported globals and functions through it.
    nb::setattr(module, "_dll", handle);
    self.attr("_rebind_ctypes_functions")(module, handle);
    // `_lib` is assigned only after rebinding, so it never points at functions still tied to
    // another handle.
    nb::setattr(self, "_lib", module);
}

// Every attribute of the bindings module that is a ctypes foreign function is replaced by the
// same-named symbol from `new_handle`, keeping its restype and argtypes. Names the new handle
// lacks (AttributeError) are skipped and keep their old binding.
void rebind_ctypes_functions(State &S, nb::handle, nb::handle module, nb::handle new_handle) {
    nb::object cfuncptr = module_global(S.g, "ctypes").attr("_CFuncPtr");
    nb::object name, value, fn;
    for (nb::handle item : iterate(builtins().attr("vars")(module).attr("items")())) {
        name = item[0];
        value = item[1];
        // Types, constants and other attributes of the bindings module are left as they are.
        if (!isinstance_of(value, cfuncptr))
            continue;
        // The symbol is looked up by the attribute's name in the module, not by any name recorded
        // on the old function object.
        PyObject *fresh = PyObject_GetAttr(new_handle.ptr(), name.ptr());
        if (!fresh) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            raise_pending();
        }
        fn = nb::steal(fresh);
        // Fresh foreign functions from a CDLL default to an int result and no argument checks, so
        // the declared types are copied over before use.
        nb::setattr(fn, "restype", nb::getattr(value, "restype"));
        nb::setattr(fn, "argtypes", nb::getattr(value, "argtypes"));
        nb::setattr(module, name, fn);
    }
}

// Fetches each of the twin's global structures through its pointer getter and keeps `.contents`,
// the structure itself. Writing a field therefore writes the library's own memory. It then builds
// the model structure from freshly allocated block I/O, work and zero-crossing state.
void bind_ctypes(State &S, nb::handle self) {
    nb::object lib = nb::getattr(self, "_lib"), ptr, c, block_io, dwork, prevzcs, error_buf, model;
    // Pairs of (wrapper attribute, getter symbol in the bindings).
    static const std::pair<const char *, const char *> getters[] = {
        {"imp", "get_impedance_ptr"}, {"pid", "get_pid_ptr"},     {"debug", "get_debug_ptr"},
        {"info", "get_info_ptr"},     {"inp", "get_inports_ptr"}, {"lim", "get_lim_ptr"},
        {"meas", "get_meas_ptr"},     {"motor", "get_motor_ptr"}};
    for (auto &gp : getters) {
        ptr = call_twin(S, nb::getattr(lib, gp.second), gp.second);
        // Because `.contents` is stored rather than the pointer, `self.pid.pos_Kp = x` writes
        // directly into the twin.
        nb::setattr(self, gp.first, nb::getattr(ptr, "contents"));
    }
    // The filter structure is optional. It is None when neither a typed view nor a module
    // attribute exists.
    nb::setattr(self, "filter", self.attr("_bind_optional_global")("Filter_type", "Filter"));
    c = module_global(S.g, "ctypes");
    // These state blocks are new ctypes instances owned by the wrapper, not structures taken from
    // the library. The model holds pointers to them, and ctypes keeps the objects alive through
    // the model's references.
    block_io = lib.attr("B_DT_T")();
    dwork = lib.attr("DW_DT_T")();
    prevzcs = lib.attr("PrevZCX_DT_T")();
    // A 256-byte zeroed buffer that the model's error status points at, cast to char*.
    error_buf = c.attr("create_string_buffer")(256);
    model = lib.attr("RT_MODEL_DT_T")();
    nb::setattr(model, "blockIO", c.attr("pointer")(block_io));
    nb::setattr(model, "dwork", c.attr("pointer")(dwork));
    nb::setattr(model, "prevZCSigState", c.attr("pointer")(prevzcs));
    nb::setattr(model, "errorStatus", c.attr("cast")(error_buf, c.attr("POINTER")(c.attr("c_char"))));
    nb::setattr(self, "model", model);
}

// Returns a typed view of a library global via `Type.in_dll(_dll, symbol)` when both the type and
// the raw handle exist. If either is missing, or `in_dll` raises AttributeError or ValueError (for
// example when the symbol is not exported), it falls back to the bindings attribute of that name,
// which may be None.
nb::object bind_optional_global(nb::handle self, nb::handle type_name, nb::handle symbol_name) {
    nb::str tn = arg_str(type_name, "type_name");
    nb::str sn = arg_str(symbol_name, "symbol_name");
    nb::object lib = nb::getattr(self, "_lib");
    nb::object struct_type = attr_or_none(lib, tn);
    nb::object raw = attr_or_none(lib, "_dll");
    if (!struct_type.is_none() && !raw.is_none()) {
        PyObject *r = PyObject_CallMethod(struct_type.ptr(), "in_dll", "OO", raw.ptr(), sn.ptr());
        if (r)
            return nb::steal(r);
        // Only the two "symbol unavailable" errors fall back; anything else propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            raise_pending();
        PyErr_Clear();
    }
    return attr_or_none(lib, sn);
}

// The optional input names and their cache attribute names are parallel arrays walked by one
// index. A field that `inp` lacks is skipped, so twins without a given input still tick.
void apply_optional_inports(nb::handle self) {
    for (size_t i = 0; i < std::size(twin::kOptionalInports); ++i) {
        if (has_attr(nb::getattr(self, "inp"), twin::kOptionalInports[i]))
            nb::setattr(nb::getattr(self, "inp"), twin::kOptionalInports[i],
                        nb::getattr(self, twin::kOptionalInportCaches[i]));
    }
}

// ---- gains and address ------------------------------------------------------------------
nb::object float_of(nb::handle obj, const char *field) { return to_float(nb::getattr(obj, field)); }

// The value is converted to float first, so a non-numeric gain raises before the twin is touched.
void set_position_kp(nb::handle self, nb::handle kp) {
    double v = arg_float(kp);
    nb::setattr(nb::getattr(self, "pid"), "pos_Kp", nb::float_(v));
}

nb::object get_position_kp(nb::handle self) { return float_of(nb::getattr(self, "pid"), "pos_Kp"); }

// The value is always cached on the wrapper. It is written to `pid.FF_gain` only when that field
// exists, so on twins without the field it still round-trips through `get_feedforward_gain`.
void set_feedforward_gain(nb::handle self, nb::handle gain) {
    double v = arg_float(gain);
    nb::setattr(self, "_feedforward_gain", nb::float_(v));
    if (has_attr(nb::getattr(self, "pid"), "FF_gain"))
        nb::setattr(nb::getattr(self, "pid"), "FF_gain", nb::float_(v));
}

// The twin's field takes precedence over the cache when both exist.
nb::object get_feedforward_gain(nb::handle self) {
    if (has_attr(nb::getattr(self, "pid"), "FF_gain"))
        return float_of(nb::getattr(self, "pid"), "FF_gain");
    return float_of(self, "_feedforward_gain");
}

// A proportional and integral gain pair of the `pid` structure.
void set_gain_pair(nb::handle self, const char *p_field, const char *i_field, nb::handle kp, nb::handle ki) {
    // Both gains are converted before either is written. A bad `ki` therefore leaves `kp`
    // unchanged as well.
    double p = arg_float(kp), i = arg_float(ki);
    nb::setattr(nb::getattr(self, "pid"), p_field, nb::float_(p));
    nb::setattr(nb::getattr(self, "pid"), i_field, nb::float_(i));
}

// Returns (p, i) read from the `pid` structure as Python floats.
nb::tuple get_gain_pair(nb::handle self, const char *p_field, const char *i_field) {
    nb::object p = float_of(nb::getattr(self, "pid"), p_field), i;
    i = float_of(nb::getattr(self, "pid"), i_field);
    return nb::make_tuple(p, i);
}

// The speed loop uses `pid.spd_Kp` and `pid.spd_Ki`.
void set_speed_gains(nb::handle self, nb::handle kp, nb::handle ki) { set_gain_pair(self, "spd_Kp", "spd_Ki", kp, ki); }
nb::tuple get_speed_gains(nb::handle self) { return get_gain_pair(self, "spd_Kp", "spd_Ki"); }
// A single `id_Kp`/`id_Ki` pair, which the `set_current_gains` docstring describes as shared by
// the d and q axes.
void set_current_gains(nb::handle self, nb::handle kp, nb::handle ki) { set_gain_pair(self, "id_Kp", "id_Ki", kp, ki); }
nb::tuple get_current_gains(nb::handle self) { return get_gain_pair(self, "id_Kp", "id_Ki"); }

// Stored only on the wrapper, as the int that `arg_int` produced.
void set_address(nb::handle self, nb::handle address) { nb::setattr(self, "_address", arg_int(address, "address")); }

// Returns None until `set_address` has run.
nb::object get_address(nb::handle self) { return attr_or_none(self, "_address"); }

// The property goes through `get_address` by attribute lookup, so an override of that method
// changes the property too.
nb::object address(nb::handle self) { return self.attr("get_address")(); }

// ---- identity strings and time step ---------------------------------------------------------
nb::object decode_optional_c_string(State &S, nb::handle self, nb::handle symbol_name) {
    nb::str name = arg_str(symbol_name, "symbol_name");
    nb::object c = module_global(S.g, "ctypes");
    nb::object lib = nb::getattr(self, "_lib");
    nb::object value = attr_or_none(lib, name);
    // The decoder is fetched from the instance, so an override of `_decode_c_string_bytes`
    // applies.
    nb::object decode = nb::getattr(self, "_decode_c_string_bytes"), raw, dll, arr_t;
    if (PyUnicode_Check(value.ptr()))
        return value;
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return decode(value);
    if (isinstance_of(value, c.attr("Array")))
        return decode(value);
    // A null c_char_p has value None. It is decoded as empty bytes and so becomes "unknown".
    if (isinstance_of(value, c.attr("c_char_p"))) {
        raw = nb::getattr(value, "value");
        return decode(raw.is_none() ? nb::bytes("", 0) : raw);
    }
    // Reached when the bindings hold no usable value. Without a raw handle there is nowhere left
    // to look.
    dll = attr_or_none(lib, "_dll");
    if (dll.is_none())
        return unknown();
    arr_t = c.attr("c_char") * nb::int_(1024);
    // `in_dll` raises ValueError when the library does not export the name. That case, like
    // TypeError, becomes "unknown".
    PyObject *arr = PyObject_CallMethod(arr_t.ptr(), "in_dll", "OO", dll.ptr(), name.ptr());
    if (!arr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return unknown();
        }
        raise_pending();
    }
    // Only the text up to its NUL byte is read from the library
    // (never beyond the symbol's text, at most 1024 bytes).
    raw = nb::getattr(nb::steal(arr), "value");
    return decode(raw);
}

// Reads the library symbol MOTOR_MODEL as text.
nb::object get_motor_model(nb::handle self) { return self.attr("_decode_optional_c_string")("MOTOR_MODEL"); }

// Reads the library symbol SUBMODULE_COMMITS as text.
nb::object get_submodule_commits(nb::handle self) {
    return self.attr("_decode_optional_c_string")("SUBMODULE_COMMITS");
}

// The version string is whatever `get_submodule_commits` returns, by attribute lookup.
nb::object get_dtwin_version(nb::handle self) { return self.attr("get_submodule_commits")(); }

// Resolves the time-step getter first from the bindings module and then from the raw handle. If
// neither has it, it falls back to the module's `get_default_dtwin_time_step_s`. A
// foreign-function getter is given a double result and no arguments before it is called, and the
// result is converted to a Python float.
nb::object get_sim_time_step_s(State &S, nb::handle self) {
    nb::object c = module_global(S.g, "ctypes");
    nb::object cfuncptr = c.attr("_CFuncPtr");
    nb::object lib = nb::getattr(self, "_lib");
    nb::object getter = attr_or_none(lib, "get_sim_time_step_s"), raw;
    // A foreign function that points nowhere (declared, not exported)
    // counts as absent: calling it would crash the process.
    if (!getter.is_none() && isinstance_of(getter, cfuncptr) && cfunc_address(S, getter) == 0)
        getter = nb::none();
    if (getter.is_none()) {
        raw = attr_or_none(lib, "_dll");
        if (!raw.is_none())
            getter = attr_or_none(raw, "get_sim_time_step_s");
        if (getter.is_none())
            return module_global(S.g, "get_default_dtwin_time_step_s")();
    }
    // Non-foreign callables found in the bindings are called as they are. The restype change below
    // mutates the shared function object, so it persists for later calls.
    if (isinstance_of(getter, cfuncptr)) {
        nb::setattr(getter, "restype", c.attr("c_double"));
        nb::setattr(getter, "argtypes", nb::list());
    }
    return to_float(getter());
}

// ---- control inputs, impedance, filter, home --------------------------------------------------
void set_control_type(nb::handle self, nb::handle control_type) {
    // Converted with `arg_int` before writing, so a non-number raises TypeError.
    nb::object v = arg_int(control_type, "control_type");
    set_inp(self, "ControlType", v);
}

// Any truthy value selects `MOTOR_ON`. The constants are read from the instance, so class or
// instance overrides apply.
void set_enable(nb::handle self, nb::handle enable) {
    bool on = truth(enable);
    set_inp(self, "Enable", nb::getattr(self, on ? "MOTOR_ON" : "MOTOR_OFF"));
}

// All three values are converted before any field is written.
void set_impedance_gains(nb::handle self, nb::handle k_stiff, nb::handle k_damp, nb::handle t_ff) {
    double ks = arg_float(k_stiff), kd = arg_float(k_damp), tf = arg_float(t_ff);
    nb::setattr(nb::getattr(self, "imp"), "K_stiff", nb::float_(ks));
    nb::setattr(nb::getattr(self, "imp"), "K_damp", nb::float_(kd));
    nb::setattr(nb::getattr(self, "imp"), "T_FF", nb::float_(tf));
}

// Reads the three impedance fields. `j_imp` is NaN when `imp` has no `J_imp` field.
nb::dict get_impedance_gains(nb::handle self) {
    nb::dict out;
    out["k_stiff"] = float_of(nb::getattr(self, "imp"), "K_stiff");
    out["k_damp"] = float_of(nb::getattr(self, "imp"), "K_damp");
    out["t_ff"] = float_of(nb::getattr(self, "imp"), "T_FF");
    if (has_attr(nb::getattr(self, "imp"), "J_imp"))
        out["j_imp"] = float_of(nb::getattr(self, "imp"), "J_imp");
    else
        out["j_imp"] = nb::float_(kNaN);
    return out;
}

// The argument is always validated, but on twins without `J_imp` the call changes nothing.
void set_impedance_inertia(nb::handle self, nb::handle j_imp) {
    double v = arg_float(j_imp);
    if (has_attr(nb::getattr(self, "imp"), "J_imp"))
        nb::setattr(nb::getattr(self, "imp"), "J_imp", nb::float_(v));
}

void set_damping(nb::handle self, nb::handle k_damp) {
    double v = arg_float(k_damp);
    nb::setattr(nb::getattr(self, "imp"), "K_damp", nb::float_(v));
}

void set_stiffness(nb::handle self, nb::handle k_stiff) {
    double v = arg_float(k_stiff);
    nb::setattr(nb::getattr(self, "imp"), "K_stiff", nb::float_(v));
}

// One float object is written to three places: the wrapper cache, `imp.T_FF` and, when present,
// `inp.ref_ff_torque`. `_apply_optional_inports` can therefore restore the input from the cache on
// later ticks.
void set_torque_feedforward(nb::handle self, nb::handle t_ff) {
    nb::object v = nb::float_(arg_float(t_ff));
    nb::setattr(self, "_reference_feedforward_torque", v);
    nb::setattr(nb::getattr(self, "imp"), "T_FF", v);
    if (has_attr(nb::getattr(self, "inp"), "ref_ff_torque"))
        set_inp(self, "ref_ff_torque", v);
}

// None leaves a reference untouched. Both arguments are validated before either is written, and
// each cache is updated even when the twin lacks the matching input.
void set_impedance_references(nb::handle self, nb::handle speed_reference, nb::handle acceleration_reference) {
    nb::object spd = arg_float_or_none(speed_reference, "speed_reference");
    nb::object acc = arg_float_or_none(acceleration_reference, "acceleration_reference");
    if (!spd.is_none()) {
        nb::setattr(self, "_impedance_speed_reference", spd);
        if (has_attr(nb::getattr(self, "inp"), "ref_impedance_spd"))
            set_inp(self, "ref_impedance_spd", spd);
    }
    if (!acc.is_none()) {
        nb::setattr(self, "_impedance_acceleration_reference", acc);
        if (has_attr(nb::getattr(self, "inp"), "ref_impedance_acel"))
            set_inp(self, "ref_impedance_acel", acc);
    }
}

// Both arguments are validated even when the twin has no filter, which then makes the call a
// no-op. Each cutoff is written only if given and present.
void set_filter_cutoffs(nb::handle self, nb::handle speed_cutoff, nb::handle current_cutoff) {
    nb::object spd = arg_float_or_none(speed_cutoff, "speed_cutoff");
    nb::object cur = arg_float_or_none(current_cutoff, "current_cutoff");
    nb::object filt = nb::getattr(self, "filter");
    if (filt.is_none())
        return;
    if (!spd.is_none() && has_attr(filt, "spd_cutoff"))
        nb::setattr(filt, "spd_cutoff", spd);
    if (!cur.is_none() && has_attr(filt, "current_cutoff"))
        nb::setattr(filt, "current_cutoff", cur);
}

// Returns NaN for both cutoffs when there is no filter structure, and NaN for each field the
// filter lacks.
nb::dict get_filter_cutoffs(nb::handle self) {
    nb::dict out;
    nb::object filt = nb::getattr(self, "filter");
    if (filt.is_none()) {
        out["speed_cutoff"] = nb::float_(kNaN);
        out["current_cutoff"] = nb::float_(kNaN);
        return out;
    }
    out["speed_cutoff"] = has_attr(filt, "spd_cutoff") ? float_of(filt, "spd_cutoff") : nb::object(nb::float_(kNaN));
    out["current_cutoff"] =
        has_attr(filt, "current_cutoff") ? float_of(filt, "current_cutoff") : nb::object(nb::float_(kNaN));
    return out;
}

// Returns early when the native path performed the reset. Otherwise ResetPos is raised for exactly
// one tick and then lowered again.
void set_home_position(State &S, nb::handle self) {
    if (twin::native_home(self))
        return;
    set_inp(self, "ResetPos", nb::bool_(true));
    generic_tick(S, self);
    set_inp(self, "ResetPos", nb::bool_(false));
}

// ---- TwinView ---------------------------------------------------------------------------------
nb::dict view_groups(const TwinView &v) {
    nb::dict out;
    for (const char *name : twin::kGroupNames) {
        auto it = v.groups.find(name);
        if (it == v.groups.end())
            continue;
        nb::list names;
        for (auto &f : it->second.fields)
            names.append(nb::str(f.first.c_str()));
        names.sort();
        out[name] = names;
    }
    return out;
}

// ---- bindings -------------------------------------------------------------------------
void bind_namespace(nb::module_ &m) {
    // The interpreter modules the engine works through.
    nb::module_::import_("importlib.util");
    // These are the module attributes that the functions above fetch with `module_global` at each
    // call.
    m.attr("ctypes") = nb::module_::import_("ctypes");
    m.attr("importlib") = nb::module_::import_("importlib");
    m.attr("shutil") = nb::module_::import_("shutil");
    m.attr("tempfile") = nb::module_::import_("tempfile");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");

    // Code 1 is the calibration mode forced during warm-up. Code 7 (position) matches the default
    // `mode` of `initialize`.
    m.attr("_DTWIN_CONTROL_CALIBRATION") = 1;
    m.attr("_DTWIN_CONTROL_POSITION") = 7;
    m.attr("_DTWIN_DEFAULT_SIM_RATE_HZ") = 20000;
    // Written as a separate constant, 1/20000 = 5e-05 s. Changing the rate above does not update
    // it.
    m.attr("_DTWIN_DEFAULT_TIME_STEP_S") = 1.0 / 20000;
    // With the default step this gives 20000 warm-up ticks in `initialize`.
    m.attr("_DTWIN_INITIALIZATION_WARMUP_S") = 1.0;
}


// The field view, shared with the simulated actuator.
void bind_twin_view(nb::module_ &m) {
    // Read-only view class. `fields_ready` and `step_ready` report whether the native path would
    // currently be taken for a given wrapper, which `step` and `set_home_position` rely on.
    nb::class_<TwinView>(m, "TwinView", "Native view of one wrapper's twin: field locations and the step entry.")
        .def_prop_ro("groups", &view_groups, "Group name -> sorted names of the fields held natively.")
        .def_prop_ro("can_step", [](const TwinView &v) { return v.step_fn != nullptr; },
                     "True when the twin's DT_step can be called natively.")
        .def_static("fields_ready", [](nb::handle w) { return twin::native_view(w) != nullptr; }, nb::arg("wrapper"),
                    "True when the wrapper's fields may be read natively in its current state.")
        .def_static("step_ready", [](nb::handle w) { return twin::native_step_view(w) != nullptr; },
                    nb::arg("wrapper"), "True when the wrapper's step would run natively in its current state.");
}

void bind_functions(nb::module_ &m, const StateP &s) {
    set_signature(make_function(m, "get_default_dtwin_time_step_s", [s]() { return get_default_dtwin_time_step_s(*s); },
                                "Return the fallback timestep for generated DTwin artifacts.\n\n"
                                "Returns\n"
                                "-------\n"
                                "float\n"
                                "    The time step of one tick, in s (5e-05)."),
                  "() -> float");
    // Exposed under a private name; `initialize` reaches it through the module global.
    make_function(m, "_steps_for_duration", &steps_for_duration, "Return at least one simulation step for a duration.",
                  arg("duration_s"), arg("time_step_s"));
}

void bind_lifecycle(ClassBuilder &cls, const StateP &s) {
    cls.def("__init__",
            [s](nb::handle self, nb::handle shared_lib_path, nb::handle ctypes_path) {
                init(*s, self, shared_lib_path, ctypes_path);
            },
            arg("shared_lib_path"), arg("ctypes_path"))
        .doc("Load a private copy of a digital-twin library and its ctypes bindings.\n\n"
             "Parameters\n"
             "----------\n"
             "shared_lib_path : str\n"
             "    The twin's compiled shared library.\n"
             "ctypes_path : str\n"
             "    The bindings module (a Python source declaring the library with ctypes).\n\n"
             "Raises\n"
             "------\n"
             "FileNotFoundError, ImportError, OSError\n"
             "    A file is missing or cannot be loaded.")
        .signature("(self, shared_lib_path: str, ctypes_path: str) -> None");
    // The default 7 equals `_DTWIN_CONTROL_POSITION`.
    cls.def("initialize", [s](nb::handle self, nb::handle mode) { initialize(*s, self, mode); }, arg("mode") = 7)
        .doc("Initialise the twin: a calibration warm-up of 1 s of simulated time, then the control mode.\n\n"
             "Parameters\n"
             "----------\n"
             "mode : int, optional\n"
             "    Control-type code, the value of a ``Mode`` member (default 7, position).\n\n"
             "Raises\n"
             "------\n"
             "RuntimeError\n"
             "    The twin is initialised already (\"Simulator already initialized. Call\n"
             "    terminate() first.\").")
        .signature("(self, mode: int = 7) -> None");
    // `load` defaults to zero torque.
    cls.def("step", [s](nb::handle self, nb::handle ref_value, nb::handle load) { step(*s, self, ref_value, load); },
            arg("ref_value"), arg("load") = 0.0)
        .doc("Advance the twin by one tick.\n\n"
             "Parameters\n"
             "----------\n"
             "ref_value : float\n"
             "    Reference of the active mode: torque in N*m, speed in rad/s or position in rad.\n"
             "load : float, optional\n"
             "    External load torque, in N*m (default 0.0).\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    An argument is not a real number.")
        .signature("(self, ref_value: float, load: float = 0.0) -> None");
    cls.def("terminate", [s](nb::handle self) { terminate(*s, self); })
        .doc("End the twin's run and remove its temporary copy; ``initialize`` may start it again.\n\n"
             "Raises\n"
             "------\n"
             "RuntimeError\n"
             "    The twin is not initialised (\"Simulator not initialized. Call initialize()\n"
             "    first.\").")
        .signature("(self) -> None");
}

// The private loading methods are registered as methods, and `init` calls them through attribute
// lookup, so subclasses can replace any stage.
void bind_loading(ClassBuilder &cls, const StateP &s) {
    cls.def("_load_isolated",
            [s](nb::handle self, nb::handle lib_path, nb::handle binding_path) {
                load_isolated(*s, self, lib_path, binding_path);
            },
            arg("lib_path"), arg("binding_path"))
        .signature("(self, lib_path: Path, binding_path: Path) -> None");
    cls.def("_rebind_ctypes_functions",
            [s](nb::handle self, nb::handle module, nb::handle new_handle) {
                rebind_ctypes_functions(*s, self, module, new_handle);
            },
            arg("module"), arg("new_handle"))
        .signature("(self, module, new_handle) -> None");
    cls.def("_bind_ctypes", [s](nb::handle self) { bind_ctypes(*s, self); }).signature("(self) -> None");
    // Returns a ctypes view, a module attribute or None.
    cls.def("_bind_optional_global", &bind_optional_global, arg("type_name"), arg("symbol_name"))
        .signature("(self, type_name: str, symbol_name: str)");
    cls.def("_apply_optional_inports", &apply_optional_inports).signature("(self) -> None");
}

void bind_gains(ClassBuilder &cls) {
    // The gain accessors read and write the twin's `pid` structure in place.
    cls.def("set_position_kp", &set_position_kp, arg("kp"))
        .doc("Write the position-loop proportional gain.\n\n"
             "Parameters\n"
             "----------\n"
             "kp : float")
        .signature("(self, kp: float) -> None");
    cls.def("get_position_kp", &get_position_kp)
        .doc("Return the position-loop proportional gain.")
        .signature("(self) -> float");
    cls.def("set_feedforward_gain", &set_feedforward_gain, arg("gain"))
        .doc("Write the feed-forward gain (kept by the wrapper when the twin has no such field).\n\n"
             "Parameters\n"
             "----------\n"
             "gain : float")
        .signature("(self, gain: float) -> None");
    cls.def("get_feedforward_gain", &get_feedforward_gain)
        .doc("Return the feed-forward gain.")
        .signature("(self) -> float");
    cls.def("set_speed_gains", &set_speed_gains, arg("kp"), arg("ki"))
        .doc("Write the speed-loop gains.\n\n"
             "Parameters\n"
             "----------\n"
             "kp, ki : float\n"
             "    Proportional and integral gains.")
        .signature("(self, kp: float, ki: float) -> None");
    cls.def("get_speed_gains", &get_speed_gains)
        .doc("Return the speed-loop gains as (kp, ki).")
        .signature("(self) -> tuple[float, float]");
    cls.def("set_current_gains", &set_current_gains, arg("kp"), arg("ki"))
        .doc("Write the current-loop gains (shared by the d and q axes).\n\n"
             "Parameters\n"
             "----------\n"
             "kp, ki : float\n"
             "    Proportional and integral gains.")
        .signature("(self, kp: float, ki: float) -> None");
    cls.def("get_current_gains", &get_current_gains)
        .doc("Return the current-loop gains as (kp, ki).")
        .signature("(self) -> tuple[float, float]");
    cls.def("set_address", &set_address, arg("address"))
        .doc("Record the actuator address; nothing reaches the twin.\n\n"
             "Parameters\n"
             "----------\n"
             "address : int\n"
             "    Another number is converted with int().\n\n"
             DOC_RAISES_ADDRESS_NOT_NUMBER)
        .signature("(self, address: int) -> None");
    cls.def("get_address", &get_address)
        .doc("Return the recorded address, or None before ``set_address``.")
        .signature("(self) -> int | None");
    // A read-only property delegating to `get_address`.
    cls.def_property_readonly("address", &address)
        .doc("The recorded address (int), or None before ``set_address``.")
        .signature("(self) -> int | None");
}

void bind_identity(ClassBuilder &cls, const StateP &s) {
    // A static method, so it can be called on the class without a loaded twin.
    cls.def_static("_decode_c_string_bytes", &decode_c_string_bytes, arg("raw_value")).signature("(raw_value) -> str");
    cls.def("_decode_optional_c_string",
            [s](nb::handle self, nb::handle symbol_name) { return decode_optional_c_string(*s, self, symbol_name); },
            arg("symbol_name"))
        .signature("(self, symbol_name: str) -> str");
    cls.def("get_motor_model", &get_motor_model)
        .doc("Return the twin's motor model name (\"unknown\" when the library states none).")
        .signature("(self) -> str");
    cls.def("get_submodule_commits", &get_submodule_commits)
        .doc("Return the twin library's submodule commits (\"unknown\" when it states none).")
        .signature("(self) -> str");
    cls.def("get_dtwin_version", &get_dtwin_version)
        .doc("Return DTwin build metadata exported by the generated library.")
        .signature("(self) -> str");
    cls.def("get_sim_time_step_s", [s](nb::handle self) { return get_sim_time_step_s(*s, self); })
        .doc(kTimeStepDoc)
        .signature("(self) -> float");
}

void bind_controls(ClassBuilder &cls, const StateP &s) {
    // These setters write `inp`, `imp` or `filter`, the structures bound in `_bind_ctypes`.
    cls.def("set_control_type", &set_control_type, arg("control_type"))
        .doc("Write the twin's control-type code.\n\n"
             "Parameters\n"
             "----------\n"
             "control_type : int\n"
             "    The value of a ``Mode`` member.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `control_type` is not a number.")
        .signature("(self, control_type: int) -> None");
    cls.def("set_enable", &set_enable, arg("enable"))
        .doc("Switch the twin's motor on or off.\n\n"
             "Parameters\n"
             "----------\n"
             "enable : bool\n"
             "    Taken by its truth value.")
        .signature("(self, enable: bool) -> None");
    // `t_ff` defaults to zero, so two-argument calls clear the feed-forward torque.
    cls.def("set_impedance_gains", &set_impedance_gains, arg("k_stiff"), arg("k_damp"), arg("t_ff") = 0.0)
        .doc("Write the impedance stiffness, damping and feed-forward torque.\n\n"
             "Parameters\n"
             "----------\n"
             "k_stiff : float\n"
             "    Stiffness, in N*m/rad.\n"
             "k_damp : float\n"
             "    Damping, in N*m*s/rad.\n"
             "t_ff : float, optional\n"
             "    Feed-forward torque, in N*m (default 0.0).")
        .signature("(self, k_stiff: float, k_damp: float, t_ff: float = 0.0) -> None");
    cls.def("get_impedance_gains", &get_impedance_gains)
        .doc("Return the impedance terms: \"k_stiff\", \"k_damp\", \"t_ff\" and \"j_imp\" (NaN without that field).")
        .signature("(self) -> dict[str, float]");
    cls.def("set_impedance_inertia", &set_impedance_inertia, arg("j_imp"))
        .doc("Write the impedance virtual inertia, in kg*m^2, when the twin has that field.\n\n"
             "Parameters\n"
             "----------\n"
             "j_imp : float")
        .signature("(self, j_imp: float) -> None");
    cls.def("set_damping", &set_damping, arg("k_damp"))
        .doc("Write the impedance damping, in N*m*s/rad.\n\n"
             "Parameters\n"
             "----------\n"
             "k_damp : float")
        .signature("(self, k_damp: float) -> None");
    cls.def("set_stiffness", &set_stiffness, arg("k_stiff"))
        .doc("Write the impedance stiffness, in N*m/rad.\n\n"
             "Parameters\n"
             "----------\n"
             "k_stiff : float")
        .signature("(self, k_stiff: float) -> None");
    cls.def("set_torque_feedforward", &set_torque_feedforward, arg("t_ff"))
        .doc("Set the feed-forward torque given to the twin at every tick, in N*m.\n\n"
             "Parameters\n"
             "----------\n"
             "t_ff : float")
        .signature("(self, t_ff: float) -> None");
    cls.def("set_impedance_references", &set_impedance_references, arg("speed_reference") = nb::none(),
            arg("acceleration_reference") = nb::none())
        .doc("Set the impedance speed and acceleration references given at every tick.\n\n"
             "Parameters\n"
             "----------\n"
             "speed_reference : float or None, optional\n"
             "    In rad/s; None keeps the current one.\n"
             "acceleration_reference : float or None, optional\n"
             "    In rad/s^2; None keeps the current one.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    A reference is neither None nor a real number.")
        .signature("(self, speed_reference: float | None = None, acceleration_reference: float | None = None) -> None");
    cls.def("set_filter_cutoffs", &set_filter_cutoffs, arg("speed_cutoff") = nb::none(),
            arg("current_cutoff") = nb::none())
        .doc("Write the speed and current filter cutoffs, in Hz, when the twin has them.\n\n"
             "Parameters\n"
             "----------\n"
             "speed_cutoff, current_cutoff : float or None, optional\n"
             "    None keeps the current value.")
        .signature("(self, speed_cutoff: float | None = None, current_cutoff: float | None = None) -> None");
    cls.def("get_filter_cutoffs", &get_filter_cutoffs)
        .doc("Return the filter cutoffs \"speed_cutoff\" and \"current_cutoff\", in Hz (NaN without them).")
        .signature("(self) -> dict[str, float]");
    // Runs natively when possible; otherwise it uses one ctypes tick.
    cls.def("set_home_position", [s](nb::handle self) { set_home_position(*s, self); })
        .doc("Make the current position the zero of the measurement (one twin tick with the reset input raised).")
        .signature("(self) -> None");
}

void bind_actuator_wrapper(nb::module_ &m, const StateP &s) {
    // The class is assembled by ClassBuilder and only becomes a type at `finish()`.
    ClassBuilder cls("ActuatorWrapper", m.attr("__name__"), nullptr,
                     "Raw transport wrapper for one digital-twin shared library instance.\n\n"
                     "    Owns library isolation, the twin's lifecycle (initialize, step, terminate)\n"
                     "    and thin scalar accessors for single model parameters.  Logging, composite\n"
                     "    operations and feedback snapshots belong to ``KavrelActuatorVirtual``.\n"
                     "    Each wrapper loads its own temporary copy of the shared library so that the\n"
                     "    generated code's static state does not leak across simulators.\n"
                     "    ");
    // Class-level constants that `initialize` and `set_enable` write into `inp.Enable`.
    cls.attr("MOTOR_OFF", nb::bool_(false));
    cls.attr("MOTOR_ON", nb::bool_(true));
    // A shared counter, changed by `__init__` and `terminate`.
    cls.attr("instance_count", nb::int_(0));
    bind_lifecycle(cls, s);
    bind_loading(cls, s);
    bind_gains(cls);
    bind_identity(cls, s);
    bind_controls(cls, s);

    // Every method group is added before `finish()`, since the type is created there.
    nb::object C = cls.finish();
    m.attr("ActuatorWrapper") = C;
    // The class's own `_apply_optional_inports` (what the native step
    // reproduces), as the class holds it.
    s->apply_fn = nb::steal(seen::class_lookup((PyTypeObject *) C.ptr(), nb::str("_apply_optional_inports").ptr()));
    // Only these two names are exported by a star import; `TwinView` and the private helpers are
    // not.
    nb::list all;
    all.append(nb::str("ActuatorWrapper"));
    all.append(nb::str("get_default_dtwin_time_step_s"));
    m.attr("__all__") = all;
}

} // namespace

// The namespace attributes are set before the state is made and before any class is bound.
// `TwinView` is registered before the wrapper class.
VKL_MODULE(_twin_engine, m) {
    module_init_common();
    m.doc() = "Digital-twin engine: one isolated instance of a digital-twin shared library.";
    bind_namespace(m);
    StateP s = make_state(m);
    bind_twin_view(m);
    bind_functions(m, s);
    bind_actuator_wrapper(m, s);
}
