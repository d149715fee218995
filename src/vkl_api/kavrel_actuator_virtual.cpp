// Simulated Kavrel actuator served by a digital twin, and its per-tick
// telemetry log: the module's Python surface.
//
// Every operation follows the generic road (attribute lookups on the actuator,
// the twin and the log, so overrides and replacements take effect).  When the
// bound twin is the engine's own ActuatorWrapper with a valid field view, the
// log and the actuator are of the classes defined here and nothing of the
// stepping machinery has been overridden, `step` runs its ticks natively: the
// twin's step function, the telemetry row into typed columns, the tick count
// and the feedback snapshot, with the Python-visible state (tick count,
// snapshot, `feedback`) brought up to date before any Python code can run
// (the feedback callback, a signal handler, the return of `step`).
//
// The operations are named functions grouped as the class groups them; the
// bind_* functions at the end attach each with its signature.  What a tick
// does lives in virtual/: the ticks of `step` and the rule that picks a road
// in tick.*, the native runs in native_run.*, the native road's records in
// native_records.*, the stepping machinery's operations and the generic tick
// in stepping.*, the log row append in row_append.*, the telemetry series
// type in series.*, and the tables and the module state in state.*; the
// small attribute and call helpers are in virtual/py_helpers.*.
#include "core/native/python_activity.hpp"
#include "core/native/twin_view.hpp"
#include "core/plain/shared_docs.hpp"
#include "core/py/pyutil.hpp"
#include "virtual/native_records.hpp"
#include "virtual/py_helpers.hpp"
#include "virtual/row_append.hpp"
#include "virtual/series.hpp"
#include "virtual/state.hpp"
#include "virtual/stepping.hpp"
#include "virtual/tick.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace nb = nanobind;
using namespace vkl;
using namespace vkl::virt;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- VirtualActuatorLog ----------------------------------------------------------

const char *kLogDoc =
    "Per-step simulator telemetry log owned by ``KavrelActuatorVirtual``.\n\n"
    "    Populated by ``KavrelActuatorVirtual.step()`` after every simulation tick.\n"
    "    The internal DTwin backend has no knowledge of this structure.\n"
    "    ";

void log_init(State &S, nb::handle self, nb::args args, nb::kwargs kwargs) {
    Py_ssize_t npos = (Py_ssize_t) args.size();
    // The check runs before any attribute is written, so a call with too many positionals leaves
    // the new instance with no field set. The counts in the message include self, as Python's own
    // message does: with kLogFields + 1 positionals it reads "takes from 1 to kLogFields + 1
    // positional arguments but kLogFields + 2 were given".
    if (npos > kLogFields) {
        PyErr_Format(PyExc_TypeError,
                     "VirtualActuatorLog.__init__() takes from 1 to %d positional arguments but %zd were given",
                     kLogFields + 1, npos + 1);
        raise_pending();
    }
    // One borrowed pointer per field, with null meaning not given yet. args and kwargs hold the
    // references for the whole call, so no slot needs a reference of its own until the value is
    // stored at the end.
    PyObject *values[kLogFields] = {};
    for (Py_ssize_t i = 0; i < npos; ++i)
        values[i] = args[(size_t) i].ptr();
    // Each keyword is matched against the interned field names by a linear search. A key that is
    // not a str never matches, so it is reported as an unexpected keyword, as Python reports a
    // non-str keyword to a function.
    for (auto kv : kwargs) {
        nb::handle key = kv.first;
        int found = -1;
        for (int i = 0; i < kLogFields; ++i) {
            if (PyUnicode_Check(key.ptr()) && PyUnicode_Compare(key.ptr(), S.log_names[i].ptr()) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "VirtualActuatorLog.__init__() got an unexpected keyword argument '%S'",
                         key.ptr());
            raise_pending();
        }
        // A slot that is already filled, by position or by an earlier keyword, is a duplicate.
        // Passing the first field both by position and by name raises here; the keyword does not
        // overwrite the positional value.
        if (values[found]) {
            PyErr_Format(PyExc_TypeError, "VirtualActuatorLog.__init__() got multiple values for argument '%s'",
                         log_field_name(found));
            raise_pending();
        }
        values[found] = kv.second.ptr();
    }
    // Fields are assigned in index order, and each default is computed on this call. A series
    // index gets a series made now by series_new for its kind. The time step comes from the
    // module-level get_default_dtwin_time_step_s, looked up at call time, so a replaced global
    // takes effect. Every other field, time_start among them, gets 0.0.
    for (int i = 0; i < kLogFields; ++i) {
        nb::object v;
        if (values[i])
            v = nb::borrow(values[i]);
        else if (i < kNumSeries)
            v = steal_or_raise(series_new(kSeries[i].kind));
        else if (i == kTimeStepIndex)
            v = module_global(S.g, "get_default_dtwin_time_step_s")();
        else
            v = nb::float_(0.0);
        // A given value is stored as the object that was passed, with no conversion here. set_attr
        // goes through the type's attribute machinery, so a subclass descriptor sees every
        // assignment.
        set_attr(self, S.log_names[i].ptr(), v);
    }
}

// Equality needs both operands to be of exactly the same type. A subclass instance on either side
// yields NotImplemented, so Python tries the reflected comparison and, if that declines too, falls
// back to identity. Fields are compared pairwise in field order, each read through get_attr, and
// the first unequal pair ends the loop with False.
nb::object log_eq(State &S, nb::handle self, nb::handle other) {
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr()))
        return nb::borrow(Py_NotImplemented);
    for (int i = 0; i < kLogFields; ++i) {
        nb::object a, b;
        a = get_attr(self, S.log_names[i].ptr());
        b = get_attr(other, S.log_names[i].ptr());
        if (!eq(a, b))
            return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object log_repr(State &S, nb::handle self) {
    // Py_ReprEnter marks self as being repr'd on this thread. A log reached again inside its own
    // repr, for example one stored in one of its own series, answers "..." instead of recursing
    // without end. The Leave guard clears the mark on every exit, including the C++ exceptions
    // that the raise helpers throw.
    int rec = Py_ReprEnter(self.ptr());
    if (rec < 0)
        raise_pending();
    if (rec > 0)
        return nb::str("...");
    struct Leave {
        PyObject *o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self.ptr()};
    // The qualified name is read from the instance's type, so a subclass reprs under its own name.
    // PyObject_Str then turns whatever __qualname__ holds into text.
    nb::object qual = get_attr(nb::handle((PyObject *) Py_TYPE(self.ptr())), S.n_qualname.ptr());
    // Assembled as Python text: a class name or a value's repr may hold any
    // character (a surrogate escape among them), as in the f-string it mirrors.
    nb::list parts;
    parts.append(steal_or_raise(PyObject_Str(qual.ptr())));
    parts.append(nb::str("("));
    for (int i = 0; i < kLogFields; ++i) {
        // Each label is built in C++ from the field's name, with no separator before the first
        // one. The result takes the shape "Name(f0=..., f1=..., ...)".
        std::string label = std::string(i ? ", " : "") + log_field_name(i) + "=";
        parts.append(nb::str(label.data(), label.size()));
        nb::object v = get_attr(self, S.log_names[i].ptr()), text;
        // Each value contributes its own repr, so a series shows however its type reprs. An
        // exception raised by a repr propagates, and the guard still clears the recursion mark.
        text = steal_or_raise(PyObject_Repr(v.ptr()));
        parts.append(text);
    }
    parts.append(nb::str(")"));
    nb::str empty("");
    // The pieces are joined in one pass with an empty separator, which gives the same text as
    // "".join(parts).
    return steal_or_raise(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

// The constructor's signature, as for a record whose series default to new
// empty lists: "name: List[float] = <factory>".
nb::object log_init_signature() {
    // The signature is built at bind time from inspect.Parameter and inspect.Signature. bind_log
    // stores it as __init__.__signature__, so introspection reports the named fields instead of
    // the generic (*args, **kwargs) of the native __init__.
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter"), Signature = inspect.attr("Signature");
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    // dataclasses._HAS_DEFAULT_FACTORY is the sentinel whose repr shows a default as <factory>.
    nb::object factory = nb::module_::import_("dataclasses").attr("_HAS_DEFAULT_FACTORY");
    nb::list params;
    params.append(Parameter("self", kind));
    for (int i = 0; i < kLogFields; ++i) {
        // Fields past the series are annotated float. A series is annotated from its kind, and any
        // kind that is neither Float nor Int is shown as List[bool].
        const char *ann = i >= kNumSeries                     ? "float"
                          : kSeries[i].kind == tel::Kind::Float ? "List[float]"
                          : kSeries[i].kind == tel::Kind::Int   ? "List[int]"
                                                                 : "List[bool]";
        // Every field before kTimeStartIndex shows the factory default; this covers the series and
        // any other field placed before time_start. From kTimeStartIndex on, the default shown is
        // 0.0.
        nb::object dflt = i < kTimeStartIndex ? factory : nb::object(nb::float_(0.0));
        params.append(Parameter(nb::str(log_field_name(i)), kind, nb::arg("default") = dflt,
                                nb::arg("annotation") = nb::str(ann)));
    }
    return Signature(params, nb::arg("return_annotation") = nb::str("None"));
}

// ---- construction and identity -----------------------------------------------------

void init(State &S, nb::handle self, nb::handle adapter_handler, nb::handle address, nb::handle logger) {
    // The address is validated first: None stays None and anything else goes through arg_int. A
    // bad address therefore raises TypeError before the base initialiser or any attribute is
    // touched.
    nb::object addr = address.is_none() ? nb::none() : arg_int(address, "address");
    nb::object base = module_global(S.g, "KavrelActuatorBase"), act, a;
    // The base initialiser is handed 0 in place of a None address. The address property is set
    // from addr just below, so after construction it still reports None rather than 0.
    base.attr("__init__")(self, nb::arg("address") = addr.is_none() ? nb::object(nb::int_(0)) : addr,
                          nb::arg("logger") = logger);
    // The twin, or None, is stored first. The address, model, mode, setpoint, load, feedback and
    // tracked-parameter defaults follow; the other operations read these attributes through
    // get_attr.
    set_attr(self, S.attr(A_ACTUATOR), adapter_handler);
    // Both assignments go through the class's address and model properties, set_address and
    // set_model unless overridden, so each value lands where its getter looks.
    nb::setattr(self, "address", addr);
    nb::setattr(self, "model", nb::str("virtual"));
    set_attr(self, S.n_configured_model.ptr(), nb::none());
    set_attr(self, S.n_enabled.ptr(), nb::bool_(false));
    // A new actuator starts disabled, in position mode, at setpoint 0.0 and load 0.0, with an
    // empty feedback snapshot and a tick count of 0.
    set_attr(self, S.n_mode.ptr(), nb::getattr(self, "Mode").attr("POSITION"));
    set_attr(self, S.attr(A_SETPOINT), nb::float_(0.0));
    set_attr(self, S.attr(A_LOAD), nb::float_(0.0));
    set_attr(self, S.attr(A_ITEMS), nb::list());
    // The default divider is the member's value itself. This equals what
    // set_feedback_rate(Rates.RATE_1KHZ) computes when get_sim_rate_hz() equals
    // Rates.RATE_1HZ.value: round(sim / (sim / v)) = v.
    set_attr(self, S.attr(A_DIVIDER), nb::getattr(self, "Rates").attr("RATE_1KHZ").attr("value"));
    set_attr(self, S.attr(A_LATEST), nb::dict());
    set_attr(self, S.attr(A_COUNT), nb::int_(0));
    set_attr(self, S.n_torque_performance.ptr(), nb::getattr(self, "TorquePerformance").attr("BALANCED"));
    set_attr(self, S.n_speed_performance.ptr(), nb::getattr(self, "SpeedPerformance").attr("BALANCED"));
    // The class table is copied so that each instance edits its own tracked parameters. Without
    // the copy, set_parameters on one actuator would change the defaults seen by every later
    // actuator.
    set_attr(self, S.n_tracked.ptr(), dict_copy(nb::getattr(self, "_TRACKED_NUMERIC_DEFAULTS")));
    // Each actuator gets its own log, made through the module global, so a replaced
    // VirtualActuatorLog class is honoured.
    set_attr(self, S.attr(A_LOG), module_global(S.g, "VirtualActuatorLog")());
    // The twin and the address are read back through get_attr, so the value pushed is whatever the
    // address storage now holds. Nothing is pushed when either of them is None.
    act = get_attr(self, S.attr(A_ACTUATOR));
    a = get_attr(self, S.attr(A_ADDRESS));
    if (!act.is_none() && !a.is_none())
        act.attr(nb::handle(S.n_set_address.ptr()))(a);
}

nb::object get_address(State &S, nb::handle self) { return get_attr(self, S.attr(A_ADDRESS)); }

// Setting only stores the value. Unlike change_address, there is no range check, no warning for an
// unchanged address and no push to a bound twin. None is kept; anything else goes through arg_int.
void set_address(State &S, nb::handle self, nb::handle value) {
    nb::object v = value.is_none() ? nb::none() : arg_int(value, "value");
    set_attr(self, S.attr(A_ADDRESS), v);
}

// The model name comes from three sources, in order: a non-empty str recorded by set_actuator,
// then the twin's get_motor_model() passed through str(), then the fallback stored by the setter,
// or "virtual" if that attribute is missing. Example: after set_actuator("m1") and model = "x",
// the property still returns "m1". An empty configured name falls through to the next source.
nb::object get_model(State &S, nb::handle self) {
    nb::object name = attr_or_default(self, S.n_configured_model.ptr(), Py_None), twin;
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0)
        return name;
    twin = attr_or_default(self, S.attr(A_ACTUATOR), Py_None);
    if (!twin.is_none() && has_attr(twin, "get_motor_model"))
        return nb::str(twin.attr("get_motor_model")());
    return attr_or_default(self, S.n_model.ptr(), nb::str("virtual"));
}

// Only the fallback slot is written, and arg_str rejects a non-str with TypeError. A name set this
// way shows only while there is neither a configured name nor a twin that reports a motor model.
void set_model(State &S, nb::handle self, nb::handle value) {
    set_attr(self, S.n_model.ptr(), arg_str(value, "value"));
}

// The twin is asked for its DTwin version first and its submodule commits second, and the answer
// is passed through str(). A twin offering neither method, or no twin at all, yields "virtual".
nb::object get_model_version(State &S, nb::handle self) {
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "get_dtwin_version"))
        return nb::str(twin.attr("get_dtwin_version")());
    twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "get_submodule_commits"))
        return nb::str(twin.attr("get_submodule_commits")());
    return nb::str("virtual");
}

// The wrapper is built from the module-level ActuatorWrapper with both paths passed through str().
// If loading raises, nothing below runs and the previous twin stays bound. The old twin is
// replaced without terminate(), and neither the connected flag nor the enabled flag is reset.
nb::object set_actuator_from_paths(State &S, nb::handle self, nb::handle library_path, nb::handle bindings_path) {
    nb::object twin = module_global(S.g, "ActuatorWrapper")(nb::str(library_path), nb::str(bindings_path)), a, step,
               log;
    set_attr(self, S.attr(A_ACTUATOR), twin);
    // The new twin carries no address of its own, so the current address is pushed to it. The twin
    // is read back from its attribute before the push.
    a = get_attr(self, S.attr(A_ADDRESS));
    if (!a.is_none()) {
        twin = get_attr(self, S.attr(A_ACTUATOR));
        twin.attr(nb::handle(S.n_set_address.ptr()))(a);
    }
    // The log's TIME_STEP is refreshed through get_sim_time_step_s, which now asks the new twin,
    // so the log records the new twin's tick length. The call goes by name, so a subclass override
    // decides the value.
    step = call_named(self, "get_sim_time_step_s");
    log = get_attr(self, S.attr(A_LOG));
    set_attr(log, S.log_names[kTimeStepIndex].ptr(), step);
    return get_attr(self, S.attr(A_ACTUATOR));
}

// The bound twin's own get_sim_time_step_s is preferred. With no twin, or a twin lacking that
// method, the log's TIME_STEP field answers. Either result passes through to_float.
nb::object get_sim_time_step_s(State &S, nb::handle self) {
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "get_sim_time_step_s"))
        return to_float(twin.attr("get_sim_time_step_s")());
    return to_float(get_attr(get_attr(self, S.attr(A_LOG)), S.log_names[kTimeStepIndex].ptr()));
}

// The rate is 1 / step, computed with Python true division; the default step of 5e-05 s gives
// 20000.0 Hz. A step of 0 or below raises RuntimeError quoting the step's repr, for example
// "Invalid DTwin simulation timestep: 0.0", so the division never divides by zero.
nb::object get_sim_rate_hz(nb::handle self) {
    nb::object step = call_named(self, "get_sim_time_step_s");
    nb::object zero = nb::float_(0.0);
    if (truth(steal_or_raise(PyObject_RichCompare(step.ptr(), zero.ptr(), Py_LE))))
        raise_text(PyExc_RuntimeError,
                   concat_text({nb::str("Invalid DTwin simulation timestep: "), steal_or_raise(PyObject_Repr(step.ptr()))}));
    return steal_or_raise(PyNumber_TrueDivide(nb::float_(1.0).ptr(), step.ptr()));
}

// ---- twin guard and connection lifecycle -------------------------------------------

void ensure_initialized(State &S, nb::handle self) {
    // The checks run in a fixed order. _require_actuator raises first when no twin is bound, then
    // a disconnected actuator raises RuntimeError, and only after both is the twin touched. A twin
    // that is already initialised is left as it is, so repeated calls do nothing.
    nb::object twin = call_method(self, S.method(M_REQUIRE)), mode;
    if (!truth(get_attr(self, S.attr(A_CONNECTED))))
        raise(PyExc_RuntimeError, "Actuator not connected. Call connect() first.");
    if (twin_initialized(S, twin))
        return;
    // Initialisation passes the current mode's value as the control type, then sets enable from
    // the actuator's enabled flag. A twin initialised again after disconnect therefore starts with
    // whatever mode and enabled state the actuator recorded in the meantime.
    mode = get_attr(self, S.n_mode.ptr());
    twin.attr(nb::handle(S.n_initialize.ptr()))(mode.attr(nb::handle(S.n_value.ptr())));
    twin.attr(nb::handle(S.n_set_enable.ptr()))(get_attr(self, S.n_enabled.ptr()));
}

// Writes a float into a dotted attribute path under the twin. The value is converted and the path
// checked as a str before the twin is required, so a bad argument raises first. Every component
// but the last is read with get_attr and the last one is assigned: "imp.K_damp" sets
// twin.imp.K_damp, and a path with no dot sets an attribute of the twin itself.
void write_path(State &S, nb::handle self, nb::handle path, nb::handle value) {
    double v = arg_float(value);
    nb::str p = arg_str(path, "path");
    nb::object obj = call_method(self, S.method(M_REQUIRE));
    nb::list parts = nb::borrow<nb::list>(p.attr(nb::handle(S.n_split.ptr()))("."));
    size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i)
        obj = get_attr(obj, parts[i].ptr());
    set_attr(obj, parts[n - 1].ptr(), nb::float_(v));
}


// The timeout is only validated as a real number. A twin must be bound, and _require_actuator
// raises otherwise. Its address is refreshed and the connected flag set; initialisation waits for
// the first operation that needs the simulation.
bool connect(State &S, nb::handle self, nb::handle timeout) {
    arg_float(timeout);
    nb::object twin = call_method(self, S.method(M_REQUIRE)), a;
    a = get_attr(self, S.attr(A_ADDRESS));
    if (!a.is_none())
        twin.attr(nb::handle(S.n_set_address.ptr()))(a);
    set_attr(self, S.attr(A_CONNECTED), nb::bool_(true));
    return true;
}

// No twin is needed, and the connected flag is cleared in every case. Only an initialised twin is
// stopped and terminated. stop is called by name first, so the enabled flag is cleared and the
// twin disabled before terminate().
void disconnect(State &S, nb::handle self) {
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && twin_initialized(S, twin)) {
        call_named(self, "stop");
        twin.attr("terminate")();
    }
    set_attr(self, S.attr(A_CONNECTED), nb::bool_(false));
}

// Only the actuator's state is consulted and nothing is sent to the twin. True needs a truthy
// connected flag and a bound twin. The timeout is validated and otherwise ignored.
bool send_ping(State &S, nb::handle self, nb::handle timeout) {
    arg_float(timeout);
    return truth(get_attr(self, S.attr(A_CONNECTED))) && !get_attr(self, S.attr(A_ACTUATOR)).is_none();
}

// The new address is converted with arg_int before the comparison, so 16.0 and a current address
// of 16 count as the same; that case only logs a warning, and logging formats it lazily through
// %s. The range check belongs to is_valid_actuator_address, called through self. The stored
// address changes only after that check passes, and then a bound twin receives it.
void change_address(State &S, nb::handle self, nb::handle new_address) {
    nb::object na = arg_int(new_address, "new_address"), current, logger, twin;
    current = get_attr(self, S.attr(A_ADDRESS));
    if (eq(na, current)) {
        logger = get_attr(self, S.n_logger.ptr());
        logger.attr("warning")("New address is the same as the current address %s", na);
        return;
    }
    if (!truth(self.attr("is_valid_actuator_address")(na)))
        raise(PyExc_ValueError, "Invalid new address " + py_str(na) + ". Address must be between 0x10 and 0x3FFE.");
    set_attr(self, S.attr(A_ADDRESS), na);
    twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none())
        twin.attr(nb::handle(S.n_set_address.ptr()))(na);
}

// _ensure_initialized runs first, so start raises without a twin or a connection and leaves the
// enabled flag as it was. After that the flag is set, and the twin, now initialised, is enabled.
void start(State &S, nb::handle self) {
    call_method(self, S.method(M_ENSURE_INIT));
    set_attr(self, S.n_enabled.ptr(), nb::bool_(true));
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    twin.attr(nb::handle(S.n_set_enable.ptr()))(true);
}

// Works without a twin or a connection. An uninitialised twin is not touched, and initialisation
// later reads the cleared flag. The enabled flag is cleared in every case.
void stop(State &S, nb::handle self) {
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && twin_initialized(S, twin))
        twin.attr(nb::handle(S.n_set_enable.ptr()))(false);
    set_attr(self, S.n_enabled.ptr(), nb::bool_(false));
}

// Only an info message goes to the actuator's logger; no state changes.
void save_config(State &S, nb::handle self) {
    log(get_attr(self, S.n_logger.ptr()), "info", "Virtual actuators do not persist configuration.");
}

// The timeout is still validated as a real number before the info message is logged.
void blink(State &S, nb::handle self, nb::handle timeout) {
    arg_float(timeout);
    log(get_attr(self, S.n_logger.ptr()), "info", "Blink is a no-op for the virtual actuator.");
}

// ---- modes, setpoints, home ------------------------------------------------------

bool given(double v) { return !std::isnan(v); }

// The mode is stored in two attributes: the one the actuator reads and the current-mode copy. An
// initialised twin switches its control type now, using the member's value. An uninitialised twin
// gets the mode later, when _ensure_initialized passes it to initialize.
void change_mode(State &S, nb::handle self, nb::handle mode) {
    set_attr(self, S.n_mode.ptr(), mode);
    set_attr(self, S.n_current_mode.ptr(), mode);
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && twin_initialized(S, twin))
        twin.attr("set_control_type")(nb::getattr(mode, "value"));
}

// change_mode is called by attribute only when the stored mode differs by !=. Reissuing the
// current mode neither stores it again nor touches the twin.
void change_mode_if_needed(State &S, nb::handle self, nb::handle mode) {
    nb::object cur = get_attr(self, S.n_mode.ptr());
    if (truth(steal_or_raise(PyObject_RichCompare(cur.ptr(), mode.ptr(), Py_NE))))
        self.attr("change_mode")(mode);
}

// The Mode member is looked up by name through self, so a subclass's Mode enum is used. The mode
// switch happens before the setpoint is stored, and both happen before any gain is written. This
// is why a missing twin is only reported after the mode and setpoint have changed.
void mode_and_setpoint(State &S, nb::handle self, const char *mode, double setpoint) {
    nb::object member = nb::getattr(self, "Mode").attr(mode);
    self.attr("_change_mode_if_needed")(member);
    set_attr(self, S.attr(A_SETPOINT), nb::float_(setpoint));
}

// `x` as a float when given, else `fallback`.
nb::object given_or(double x, nb::object fallback) { return given(x) ? nb::object(nb::float_(x)) : fallback; }

// twin.<name>(x), the twin being self._require_actuator().
void twin_call(State &S, nb::handle self, const char *name, double x) {
    // _require_actuator is called on every use, so each term that is given raises ValueError by
    // itself when no twin is bound.
    nb::object twin = call_method(self, S.method(M_REQUIRE));
    twin.attr(name)(nb::float_(x));
}

// twin.<setter>(a, b) with each gain not given kept at what twin.<getter>()
// returns for it (both read first, in that order), the twin being
// self._require_actuator().
void set_gain_pair(State &S, nb::handle self, const char *getter, const char *setter, double a, double b) {
    // Both current gains are read before writing, even when both new ones are given, because the
    // setter always takes the pair. Example: with the twin at (1.0, 2.0), a = 0.5 and b = NaN, the
    // setter receives (0.5, 2.0).
    nb::object twin = call_method(self, S.method(M_REQUIRE)), cur, ca, cb;
    cur = twin.attr(getter)();
    ca = cur[0];
    cb = cur[1];
    twin.attr(setter)(given_or(a, ca), given_or(b, cb));
}

// Terms are applied in a fixed order: the feedforward gain, then the speed gains as one pair, then
// the torque feedforward. kp is passed as the first gain and ki as the second, matching the
// positions read from get_speed_gains. The feedforward gain goes through _set_feedforward_gain,
// which needs no twin, so a missing twin is first reported at a later term that is given.
void apply_speed_options(State &S, nb::handle self, double ff, double ki, double kp, double tff) {
    if (given(ff))
        self.attr("_set_feedforward_gain")(nb::float_(ff));
    if (given(kp) || given(ki))
        set_gain_pair(S, self, "get_speed_gains", "set_speed_gains", kp, ki);
    if (given(tff))
        twin_call(S, self, "set_torque_feedforward", tff);
}

// The value is converted and stored as the reference; the mode is left unchanged and the twin is
// not called.
void change_setpoint(State &S, nb::handle self, nb::handle setpoint) {
    set_attr(self, S.attr(A_SETPOINT), nb::float_(arg_float(setpoint)));
}

// Every argument is converted before anything changes, so a TypeError leaves mode, setpoint and
// gains intact. Only the d-axis gains are written; the q-axis gains serve the mismatch check
// alone. Example: id_Kp=1.0 with iq_Kp=2.0 writes (1.0, current Ki) and logs the warning, while
// iq_Kp alone writes nothing and warns nothing.
void change_torque_setpoint(State &S, nb::handle self, nb::handle setpoint, nb::handle id_Kp, nb::handle id_Ki,
                            nb::handle iq_Kp, nb::handle iq_Ki) {
    double sp = arg_float(setpoint), dkp = arg_float(id_Kp), dki = arg_float(id_Ki), qkp = arg_float(iq_Kp),
           qki = arg_float(iq_Ki);
    mode_and_setpoint(S, self, "TORQUE", sp);
    if (given(dkp) || given(dki))
        set_gain_pair(S, self, "get_current_gains", "set_current_gains", dkp, dki);
    if ((given(qkp) && given(dkp) && qkp != dkp) || (given(qki) && given(dki) && qki != dki))
        log(get_attr(self, S.n_logger.ptr()), "warning",
            "Virtual actuator exposes shared current gains; q-axis gains cannot differ from d-axis gains.");
}

// The speed terms, NaN included, are forwarded as Python floats to _apply_speed_setpoint_options
// by attribute. A subclass override receives them after the mode and setpoint are set, and the
// default version converts them again.
void change_speed_setpoint(State &S, nb::handle self, nb::handle setpoint, nb::handle FF_gain, nb::handle spd_Ki,
                           nb::handle spd_Kp, nb::handle ref_ff_torque) {
    double sp = arg_float(setpoint), ff = arg_float(FF_gain), ki = arg_float(spd_Ki), kp = arg_float(spd_Kp),
           tff = arg_float(ref_ff_torque);
    mode_and_setpoint(S, self, "SPEED", sp);
    self.attr("_apply_speed_setpoint_options")(nb::arg("FF_gain") = ff, nb::arg("spd_Ki") = ki,
                                               nb::arg("spd_Kp") = kp, nb::arg("ref_ff_torque") = tff);
}

// Works like the speed command, plus the position gain, which is written last and only when given.
void change_position_setpoint(State &S, nb::handle self, nb::handle setpoint, nb::handle FF_gain,
                              nb::handle spd_Ki, nb::handle spd_Kp, nb::handle pos_Kp, nb::handle ref_ff_torque) {
    double sp = arg_float(setpoint), ff = arg_float(FF_gain), ki = arg_float(spd_Ki), kp = arg_float(spd_Kp),
           pkp = arg_float(pos_Kp), tff = arg_float(ref_ff_torque);
    mode_and_setpoint(S, self, "POSITION", sp);
    self.attr("_apply_speed_setpoint_options")(nb::arg("FF_gain") = ff, nb::arg("spd_Ki") = ki,
                                               nb::arg("spd_Kp") = kp, nb::arg("ref_ff_torque") = tff);
    if (given(pkp))
        twin_call(S, self, "set_position_kp", pkp);
}

// Terms are applied in this order: feedforward gain, stiffness and damping, inertia, torque
// feedforward, then reference speed and acceleration. A term already written stays written when a
// later one raises.
void change_impedance_setpoint(State &S, nb::handle self, nb::handle setpoint, nb::handle FF_gain,
                               nb::handle K_stiff, nb::handle K_damp, nb::handle J_imp, nb::handle ref_ff_torque,
                               nb::handle ref_impedance_spd, nb::handle ref_impedance_acel) {
    double sp = arg_float(setpoint), ff = arg_float(FF_gain), ks = arg_float(K_stiff), kd = arg_float(K_damp),
           j = arg_float(J_imp), tff = arg_float(ref_ff_torque), rs = arg_float(ref_impedance_spd),
           ra = arg_float(ref_impedance_acel);
    mode_and_setpoint(S, self, "IMPEDANCE", sp);
    if (given(ff))
        self.attr("_set_feedforward_gain")(nb::float_(ff));
    if (given(ks) || given(kd)) {
        nb::object twin = call_method(self, S.method(M_REQUIRE)), cur, a, b;
        // The current impedance gains are read as a mapping keyed by "k_stiff", "k_damp" and
        // "t_ff". The torque feedforward is written back unchanged as the setter's third argument.
        cur = twin.attr("get_impedance_gains")();
        // A gain that is given never reads its current value.
        a = given(ks) ? nb::object(nb::float_(ks)) : nb::object(cur["k_stiff"]);
        b = given(kd) ? nb::object(nb::float_(kd)) : nb::object(cur["k_damp"]);
        twin.attr("set_impedance_gains")(a, b, cur["t_ff"]);
    }
    // Inertia is written only when the twin has set_impedance_inertia; otherwise the value is
    // dropped without error. _require_actuator still raises when no twin is bound.
    if (given(j)) {
        if (has_attr(call_method(self, S.method(M_REQUIRE)), "set_impedance_inertia"))
            twin_call(S, self, "set_impedance_inertia", j);
    }
    if (given(tff))
        twin_call(S, self, "set_torque_feedforward", tff);
    // Both references are written in one call, and only if the twin offers
    // set_impedance_references. A reference that is not given is passed as None, not NaN. Example:
    // ref_impedance_spd=0.2 alone gives set_impedance_references(0.2, None).
    if (given(rs) || given(ra)) {
        nb::object twin = call_method(self, S.method(M_REQUIRE));
        if (has_attr(twin, "set_impedance_references"))
            twin.attr("set_impedance_references")(given_or(rs, nb::none()), given_or(ra, nb::none()));
    }
}

// The twin is initialised first, which raises without a twin or a connection. The twin attribute
// is then read again and asked to take the current position as zero.
void set_home_position(State &S, nb::handle self) {
    call_method(self, S.method(M_ENSURE_INIT));
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    twin.attr("set_home_position")();
}

// The Python-callable form of apply_speed_options: it converts the four terms, with NaN meaning
// not given, and applies them in the same order.
void apply_speed_setpoint_options(State &S, nb::handle self, nb::handle FF_gain, nb::handle spd_Ki,
                                  nb::handle spd_Kp, nb::handle ref_ff_torque) {
    double ff = arg_float(FF_gain), ki = arg_float(spd_Ki), kp = arg_float(spd_Kp), tff = arg_float(ref_ff_torque);
    apply_speed_options(S, self, ff, ki, kp, tff);
}

// ---- stepping and time ---------------------------------------------------------------

nb::object step(State &S, nb::handle self, nb::handle load, nb::handle steps) {
    // Called from inside a twin's step with no Python frame between (foreign
    // code calling the bound method), it must find what a native run in
    // progress keeps elsewhere brought up to date, as Python code would.
    pyact::before_own_code();
    // A load that is exactly a float is kept as the same object. Anything else goes through
    // arg_float_or_none, which keeps None (keep the current load) and rejects what is not a
    // number.
    nb::object ld = PyFloat_CheckExact(load.ptr()) ? nb::borrow(load) : arg_float_or_none(load, "load");
    long long n = 0;
    // Fast path: an exact int within long long range converts directly. overflow starts at 1, so a
    // value that is not exactly an int, or one that overflows, takes the slow path below.
    int overflow = 1;
    if (PyLong_CheckExact(steps.ptr()))
        n = PyLong_AsLongLongAndOverflow(steps.ptr(), &overflow);
    // Slow path: any conversion error is cleared, steps goes through arg_int (int() on other
    // numbers), and the result is compared with 1 as a Python int. A huge negative count raises
    // the same ValueError, and a count still too large for long long raises OverflowError.
    // Example: steps=3.9 runs 3 ticks.
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        nb::object n_obj = arg_int(steps, "steps");
        nb::object one = nb::int_(1);
        if (truth(steal_or_raise(PyObject_RichCompare(n_obj.ptr(), one.ptr(), Py_LT))))
            raise(PyExc_ValueError, "steps must be >= 1");
        n = PyLong_AsLongLong(n_obj.ptr());
        if (n == -1 && PyErr_Occurred())
            raise_pending();
    } else if (n < 1) {
        raise(PyExc_ValueError, "steps must be >= 1");
    }
    PyObject *new_load = ld.is_none() ? nullptr : ld.ptr();
    // A single tick first tries one_tick. A valid result is already the answer; an invalid object
    // means that road declined, and the general path below runs instead.
    if (n == 1)
        if (nb::object r = one_tick(S, self.ptr(), new_load); r.is_valid())
            return r;
    // When initialized_now reports false, the twin is readied through _ensure_initialized, which
    // raises without a twin or a connection. The new load is stored only after that call returns.
    if (!initialized_now(S, self.ptr(), new_load)) {
        call_method(self, S.method(M_ENSURE_INIT));
        if (new_load)
            set_attr(self, S.attr(A_LOAD), nb::handle(new_load));
    }
    // run_ticks returns the latest snapshot. An exact dict is returned as a copy, so changing the
    // result does not change the actuator's snapshot. Anything else, an invalid object included,
    // falls back to latest_feedback.
    nb::object latest = run_ticks(S, self, n);
    if (latest.is_valid() && PyDict_CheckExact(latest.ptr()))
        return steal_or_raise(PyDict_Copy(latest.ptr()));
    return latest_feedback(S, self);
}

// step_number is converted first. step is then called by attribute with only steps given, so the
// current load is kept and the returned feedback is dropped.
void start_steps(nb::handle self, nb::handle step_number) {
    nb::object n = arg_int(step_number, "step_number");
    self.attr("step")(nb::arg("steps") = n);
}

// Only the load for later ticks is stored; no tick runs and the twin is not called.
void change_load(State &S, nb::handle self, nb::handle load) {
    set_attr(self, S.attr(A_LOAD), nb::float_(arg_float(load)));
}

// round_dec is converted before the log is read, and the log's time series is measured with len().
// An empty log answers 0.0, unrounded. Otherwise the last entry is converted to float and rounded
// with the builtin round. Example: a last time of 0.00124 with round_dec 3 gives 0.001.
nb::object get_sim_time(State &S, nb::handle self, nb::handle round_dec) {
    nb::object nd = arg_int(round_dec, "round_dec"), t, last;
    t = get_attr(get_attr(self, S.attr(A_LOG)), S.log_names[kTimeIndex].ptr());
    Py_ssize_t n = PyObject_Length(t.ptr());
    if (n < 0)
        raise_pending();
    if (n == 0)
        return nb::float_(0.0);
    last = t[nb::int_(-1)];
    return builtins().attr("round")(to_float(last), nd);
}

// ---- feedback ------------------------------------------------------------------------

// A blocking read answers at most this many items (as a device does).
constexpr Py_ssize_t kMaxBlockingItems = 9;

// The callback is stored as given; nothing here checks that it is callable or None.
void set_feedback_callback(State &S, nb::handle self, nb::handle callback) {
    set_attr(self, S.attr(A_CALLBACK), callback);
}

void set_error_callback(nb::handle self, nb::handle callback) { nb::setattr(self, "error_callback", callback); }

// items must be exactly a list, and a shallow copy is stored, so later changes to the caller's
// list do not change what is reported. The snapshot is replaced by an empty dict, so get_feedback
// stays empty until the next tick.
void set_feedback_items(State &S, nb::handle self, nb::handle items) {
    nb::list l = arg_list(items, "items");
    nb::object copy = steal_or_raise(PyList_GetSlice(l.ptr(), 0, PY_SSIZE_T_MAX));
    set_attr(self, S.attr(A_ITEMS), copy);
    set_attr(self, S.attr(A_LATEST), nb::dict());
}

// Computes the callback divider, the number of ticks between callbacks, with 0 meaning off.
// Membership in Rates is tested before int, so a member always takes the Rates road, never the Hz
// road.
void set_feedback_rate(State &S, nb::handle self, nb::handle rate) {
    nb::object Rates = nb::getattr(self, "Rates");
    nb::object target, hz, zero, sim, r, one;
    int inst = PyObject_IsInstance(rate.ptr(), Rates.ptr());
    if (inst < 0)
        raise_pending();
    if (inst) {
        if (eq(rate, Rates.attr("DISABLED"))) {
            set_attr(self, S.attr(A_DIVIDER), nb::int_(0));
            return;
        }
        // A Rates member stands for a target rate of RATE_1HZ.value / member.value, computed by
        // true division on the float value of RATE_1HZ.
        hz = to_float(Rates.attr("RATE_1HZ").attr("value"));
        target = steal_or_raise(PyNumber_TrueDivide(hz.ptr(), nb::getattr(rate, "value").ptr()));
    } else if (PyLong_Check(rate.ptr())) {
        zero = nb::int_(0);
        if (eq(rate, zero)) {
            set_attr(self, S.attr(A_DIVIDER), nb::int_(0));
            return;
        }
        if (truth(steal_or_raise(PyObject_RichCompare(rate.ptr(), zero.ptr(), Py_LT))))
            raise(PyExc_ValueError, "Rate must be non-negative, got " + py_str(to_int(rate)));
        target = to_float(rate);
    } else {
        raise(PyExc_TypeError, std::string("rate must be a Rates enum or int, got ") + tp_name_of(rate));
    }
    // A target above the simulation rate raises ValueError. The message formats the rate with
    // format spec "g", so 20000.0 shows as 20000.
    sim = call_named(self, "get_sim_rate_hz");
    if (truth(steal_or_raise(PyObject_RichCompare(target.ptr(), sim.ptr(), Py_GT))))
        raise_text(PyExc_ValueError,
                   concat_text({nb::str("Rate cannot exceed DTwin simulation rate of "), format_text(sim, "g"), nb::str(" Hz")}));
    // The divider is round(sim / target), with 1 as its floor. Example at 20000 Hz: a rate of 1000
    // gives 20, 15000 gives round(1.33) = 1, and 8000 gives round(2.5) = 2 under
    // round-half-to-even.
    r = builtins().attr("round")(steal_or_raise(PyNumber_TrueDivide(sim.ptr(), target.ptr())));
    one = nb::int_(1);
    bool below_one = truth(steal_or_raise(PyObject_RichCompare(r.ptr(), one.ptr(), Py_LT)));
    set_attr(self, S.attr(A_DIVIDER), below_one ? one : r);
}

// The timeout and items are validated and the twin required before any item is read. Only the
// first kMaxBlockingItems entries are read, each through _get_item_value by attribute. An item
// repeated within them yields one dict entry holding the value read last.
nb::object get_items_blocking(State &S, nb::handle self, nb::handle items, nb::handle timeout) {
    arg_float(timeout);
    nb::list l = arg_list(items, "items");
    call_method(self, S.method(M_REQUIRE));
    nb::list kept = nb::borrow<nb::list>(steal_or_raise(PyList_GetSlice(l.ptr(), 0, kMaxBlockingItems)));
    nb::dict out;
    for (nb::handle item : kept)
        out[item] = self.attr(nb::handle(S.method(M_ITEM_VALUE)))(item);
    return out;
}

// A copy is returned, so a caller cannot change the stored snapshot through the result.
nb::object get_feedback(State &S, nb::handle self) { return dict_copy(get_attr(self, S.attr(A_LATEST))); }

// ---- parameters ------------------------------------------------------------------------

nb::object param_member(nb::handle self, const char *name) {
    // Members are looked up on self's VKL_Parameters, so a subclass's enumeration supplies them.
    return nb::getattr(self, "VKL_Parameters").attr(name);
}

// None means not given for each cutoff. Given cutoffs are recorded in the tracked table first. A
// bound twin offering set_filter_cutoffs then receives both cutoffs by keyword, with None for one
// not given. No twin is required.
void set_filter_cutoff(State &S, nb::handle self, nb::handle speed_cutoff, nb::handle current_cutoff) {
    nb::object sc = arg_float_or_none(speed_cutoff, "speed_cutoff");
    nb::object cc = arg_float_or_none(current_cutoff, "current_cutoff");
    nb::object tracked, twin;
    tracked = get_attr(self, S.n_tracked.ptr());
    if (!sc.is_none())
        tracked[param_member(self, "VKL_PARAM_SPEED_CUTOFF")] = sc;
    if (!cc.is_none())
        tracked[param_member(self, "VKL_PARAM_CURRENT_CUTOFF")] = cc;
    twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "set_filter_cutoffs"))
        twin.attr("set_filter_cutoffs")(nb::arg("speed_cutoff") = sc, nb::arg("current_cutoff") = cc);
}

// The twin's reading wins when there is one: the key is looked up in the mapping from
// get_filter_cutoffs, defaulting to the module's NaN. A NaN answer falls back to the tracked
// value. Any key other than "speed_cutoff" reads the current cutoff.
nb::object get_filter_cutoff(State &S, nb::handle self, nb::handle key) {
    nb::str k = arg_str(key, "key");
    nb::object twin, d, value;
    twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "get_filter_cutoffs")) {
        d = twin.attr("get_filter_cutoffs")();
        value = d.attr("get")(k, S.nan);
        if (!truth(self.attr("_is_nan")(value)))
            return to_float(value);
    }
    const char *which = eq(k, nb::str("speed_cutoff")) ? "VKL_PARAM_SPEED_CUTOFF" : "VKL_PARAM_CURRENT_CUTOFF";
    return to_float(get_attr(self, S.n_tracked.ptr())[param_member(self, which)]);
}

// The value is stored as a float in the tracked table whether or not a twin is bound. It is then
// written to a twin that offers set_feedforward_gain.
void set_feedforward_gain(State &S, nb::handle self, nb::handle value) {
    nb::object v = nb::float_(arg_float(value)), twin;
    get_attr(self, S.n_tracked.ptr())[param_member(self, "FF_GAIN")] = v;
    twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "set_feedforward_gain"))
        twin.attr("set_feedforward_gain")(v);
}

// The twin's value is preferred; the tracked value answers when there is no twin or the twin lacks
// get_feedforward_gain.
nb::object get_feedforward_gain(State &S, nb::handle self) {
    nb::object twin = get_attr(self, S.attr(A_ACTUATOR));
    if (!twin.is_none() && has_attr(twin, "get_feedforward_gain"))
        return to_float(twin.attr("get_feedforward_gain")());
    return to_float(get_attr(self, S.n_tracked.ptr())[param_member(self, "FF_GAIN")]);
}

// The value is converted first, so a non-number raises before any branch runs. Dispatch then goes
// in order: a parameter in _PARAMETER_PATHS is written into the twin through _write_path; a
// parameter with its own behaviour goes to the matching method or attribute; any other parameter
// is only recorded in the tracked table.
void set_parameter_value(State &S, nb::handle self, nb::handle parameter, nb::handle value) {
    double v = arg_float(value);
    nb::object fv = nb::float_(v), paths;
    paths = get_attr(self, S.n_parameter_paths.ptr());
    if (contains(paths, parameter)) {
        self.attr("_write_path")(paths[parameter], fv);
        return;
    }
    // Each test fetches the member by name from self's VKL_Parameters and compares it with eq. The
    // branches are tried one after another until one matches.
    auto is = [&](const char *name) { return eq(parameter, param_member(self, name)); };
    if (is("FF_GAIN")) {
        self.attr("_set_feedforward_gain")(fv);
    } else if (is("VKL_PARAM_SPEED_CUTOFF")) {
        self.attr("_set_filter_cutoff")(nb::arg("speed_cutoff") = fv);
    } else if (is("VKL_PARAM_CURRENT_CUTOFF")) {
        self.attr("_set_filter_cutoff")(nb::arg("current_cutoff") = fv);
    } else if (is("SETPOINT")) {
        set_attr(self, S.attr(A_SETPOINT), fv);
    } else if (is("MODE")) {
        // Integer-coded parameters become enum members by calling the enum with to_int of the
        // value. A code that is no member raises ValueError from the enum, and change_mode is
        // reached by attribute.
        self.attr("change_mode")(self.attr("Mode")(to_int(fv)));
    } else if (is("TORQUE_PERFORMANCE")) {
        set_attr(self, S.n_torque_performance.ptr(), self.attr("TorquePerformance")(to_int(fv)));
    } else if (is("SPEED_PERFORMANCE")) {
        set_attr(self, S.n_speed_performance.ptr(), self.attr("SpeedPerformance")(to_int(fv)));
    } else if (is("VKL_ADDRESS")) {
        self.attr("change_address")(to_int(fv));
    } else if (is("CAN_HIGH_SPEED")) {
        // CAN high speed is on for any non-zero value: 0.5 and -1.0 both turn it on.
        self.attr("set_can_high_speed")(nb::bool_(v != 0.0));
    } else {
        get_attr(self, S.n_tracked.ptr())[parameter] = fv;
    }
}

// Reading mirrors writing. Twin-held parameters come from _read_path, parameters with behaviour
// from their getters, and mode and presets as their member values converted to float; everything
// else comes from the tracked table. A parameter found nowhere, or a None address, reads as the
// module's NaN.
nb::object get_parameter_value(State &S, nb::handle self, nb::handle parameter) {
    nb::object paths = get_attr(self, S.n_parameter_paths.ptr());
    if (contains(paths, parameter))
        return self.attr(nb::handle(S.method(M_READ_PATH)))(paths[parameter]);
    auto is = [&](const char *name) { return eq(parameter, param_member(self, name)); };
    if (is("FF_GAIN"))
        return call_named(self, "_get_feedforward_gain");
    if (is("VKL_PARAM_SPEED_CUTOFF"))
        return self.attr("_get_filter_cutoff")(nb::str("speed_cutoff"));
    if (is("VKL_PARAM_CURRENT_CUTOFF"))
        return self.attr("_get_filter_cutoff")(nb::str("current_cutoff"));
    if (is("MODE"))
        return to_float(get_attr(self, S.n_mode.ptr()).attr("value"));
    if (is("SETPOINT"))
        return to_float(get_attr(self, S.attr(A_SETPOINT)));
    if (is("TORQUE_PERFORMANCE"))
        return to_float(get_attr(self, S.n_torque_performance.ptr()).attr("value"));
    if (is("SPEED_PERFORMANCE"))
        return to_float(get_attr(self, S.n_speed_performance.ptr()).attr("value"));
    if (is("VKL_ADDRESS")) {
        nb::object a = get_attr(self, S.attr(A_ADDRESS));
        return a.is_none() ? S.nan : to_float(a);
    }
    nb::object tracked = get_attr(self, S.n_tracked.ptr());
    if (contains(tracked, parameter))
        return to_float(tracked[parameter]);
    return S.nan;
}

nb::object float_field(nb::handle group, const char *name) { return to_float(nb::getattr(group, name)); }

// Reads a twin field that some twins lack: a present field becomes a float and a missing one the
// module's NaN. float_field, by contrast, raises AttributeError for a missing field.
nb::object optional_field(State &S, nb::handle group, const char *name) {
    return has_attr(group, name) ? float_field(group, name) : S.nan;
}

// A twin is required. Its pid, imp and lim groups are read into nested dicts under lower-case
// keys. Fields read with float_field raise when absent; pos_Ki, pos_Kd and J_imp become NaN when
// missing, and ff_gain falls back to the tracked value.
nb::object get_all_parameters(State &S, nb::handle self) {
    nb::object twin = call_method(self, S.method(M_REQUIRE));
    nb::dict out;
    {
        nb::object pid = nb::getattr(twin, "pid");
        nb::dict d;
        d["pos_kp"] = float_field(pid, "pos_Kp");
        d["pos_ki"] = optional_field(S, pid, "pos_Ki");
        d["pos_kd"] = optional_field(S, pid, "pos_Kd");
        d["spd_kp"] = float_field(pid, "spd_Kp");
        d["spd_ki"] = float_field(pid, "spd_Ki");
        d["id_kp"] = float_field(pid, "id_Kp");
        d["id_ki"] = float_field(pid, "id_Ki");
        d["ff_gain"] = has_attr(pid, "FF_gain")
                           ? float_field(pid, "FF_gain")
                           : to_float(get_attr(self, S.n_tracked.ptr())[param_member(self, "FF_GAIN")]);
        out["pid"] = d;
    }
    {
        nb::object imp = nb::getattr(twin, "imp");
        nb::dict d;
        d["k_stiff"] = float_field(imp, "K_stiff");
        d["k_damp"] = float_field(imp, "K_damp");
        d["t_ff"] = float_field(imp, "T_FF");
        d["j_imp"] = optional_field(S, imp, "J_imp");
        out["impedance"] = d;
    }
    {
        nb::object lim = nb::getattr(twin, "lim");
        nb::dict d, p;
        for (const char *n : {"lim_T", "lim_pos_max", "lim_pos_min", "lim_spd_max", "lim_spd_min"})
            d[n] = float_field(lim, n);
        out["limits"] = d;
        for (const char *n : {"prof_pos_max", "prof_pos_min", "prof_spd_max", "prof_spd_min"})
            p[n] = float_field(lim, n);
        out["profile"] = p;
    }
    // The filter group is whatever the twin's get_filter_cutoffs returns. Without that method, the
    // two tracked cutoffs are reported as stored, NaN until set.
    if (has_attr(twin, "get_filter_cutoffs")) {
        out["filter"] = twin.attr("get_filter_cutoffs")();
    } else {
        nb::object tracked = get_attr(self, S.n_tracked.ptr());
        nb::dict d;
        d["speed_cutoff"] = tracked[param_member(self, "VKL_PARAM_SPEED_CUTOFF")];
        d["current_cutoff"] = tracked[param_member(self, "VKL_PARAM_CURRENT_CUTOFF")];
        out["filter"] = d;
    }
    return out;
}

// Entries are applied one at a time in the dict's order through _set_parameter_value. An exception
// stops the loop, and earlier entries stay applied. A MODE entry placed before a SETPOINT entry
// thus switches the mode first.
void set_parameters(nb::handle self, nb::handle parameters) {
    nb::dict d = arg_dict(parameters, "parameters");
    for (nb::handle item : iterate(d.attr("items")()))
        self.attr("_set_parameter_value")(item[0], item[1]);
}

// Both arguments are validated before anything is read. Results are keyed by parameter, so a
// parameter listed twice yields a single entry.
nb::object get_parameters(nb::handle self, nb::handle parameters, nb::handle timeout) {
    arg_list(parameters, "parameters");
    arg_float(timeout);
    nb::dict out;
    for (nb::handle item : iterate(parameters))
        out[item] = self.attr("_get_parameter_value")(item);
    return out;
}

// Every member of self's VKL_Parameters is listed in enumeration order and the list is passed to
// get_parameters by attribute.
nb::object get_parameters_all(nb::handle self) {
    nb::list all(nb::getattr(self, "VKL_Parameters"));
    return self.attr("get_parameters")(all);
}

// The truth value is stored as a bool attribute and mirrored in the tracked table as 1.0 or 0.0.
// Reading CAN_HIGH_SPEED as a parameter therefore agrees with the attribute.
void set_can_high_speed(State &S, nb::handle self, nb::handle enabled) {
    bool on = truth(enabled);
    nb::setattr(self, "can_high_speed", nb::bool_(on));
    get_attr(self, S.n_tracked.ptr())[param_member(self, "CAN_HIGH_SPEED")] = nb::float_(on ? 1.0 : 0.0);
}

// The preset is stored as given, with no check that it is a TorquePerformance member;
// set_parameter_value, by contrast, builds the member from a number.
void set_torque_performance(State &S, nb::handle self, nb::handle p) {
    set_attr(self, S.n_torque_performance.ptr(), p);
}

void set_speed_performance(State &S, nb::handle self, nb::handle p) { set_attr(self, S.n_speed_performance.ptr(), p); }

// ---- twin paths and inspection ------------------------------------------------------------

template <std::size_t N>
nb::object dump_floats(State &S, nb::handle self, const char *group, const std::array<const char *, N> &names) {
    // The twin group is fetched once, and each named field is read and converted to float. A
    // missing field raises AttributeError.
    nb::object twin = call_method(self, S.method(M_REQUIRE));
    nb::object g = nb::getattr(twin, group);
    nb::dict d;
    for (const char *name : names)
        d[name] = float_field(g, name);
    return d;
}

// The first kMeasIntFields names in kMeasFields are read as ints and the rest as floats.
nb::object get_measurements(State &S, nb::handle self) {
    nb::object twin = call_method(self, S.method(M_REQUIRE));
    nb::object meas = nb::getattr(twin, "meas");
    nb::dict d;
    for (std::size_t i = 0; i < kMeasFields.size(); ++i) {
        nb::object v = nb::getattr(meas, kMeasFields[i]);
        d[kMeasFields[i]] = i < kMeasIntFields ? to_int(v) : to_float(v);
    }
    return d;
}

// Each name in kDebugFlags is read from the twin's debug group and reported as a bool of its truth
// value.
nb::object get_debug_flags(State &S, nb::handle self) {
    nb::object twin = call_method(self, S.method(M_REQUIRE));
    nb::object dbg = nb::getattr(twin, "debug");
    nb::dict d;
    for (const char *n : kDebugFlags)
        d[n] = nb::bool_(truth(nb::getattr(dbg, n)));
    return d;
}

// Flags are fetched through the method table, so an override of get_debug_flags decides which
// flags count. Any truthy value gives True, and an empty set of flags gives False.
bool has_errors(State &S, nb::handle self) {
    nb::object flags = call_method(self, S.method(M_DEBUG_FLAGS));
    for (nb::handle v : iterate(flags.attr("values")()))
        if (truth(v))
            return true;
    return false;
}

double bool_to_float(nb::handle value) { return truth(value) ? 1.0 : 0.0; }

// A zero divisor, 0.0 or -0.0, becomes 1.0, so dividing by the result returns the numerator: 3.0 /
// _safe_divisor(0) is 3.0. Every other value, NaN and infinities included, is returned as
// converted.
double safe_divisor(nb::handle value) {
    double v = arg_float(value);
    return v == 0.0 ? 1.0 : v;
}

// True only for NaN; infinities are not NaN. A non-number raises TypeError through arg_float.
bool is_nan(nb::handle value) { return std::isnan(arg_float(value)); }

// ---- twin selection by model name ---------------------------------------------------------

nb::object discover_available_actuators(State &S, nb::handle bindings_path) {
    // The module-level catalog function is called with the path. A FileNotFoundError means no
    // artifact root was found and becomes an empty list; any other exception propagates.
    PyObject *r = PyObject_CallOneArg(module_global(S.g, "list_available_dtwin_artifacts").ptr(), bindings_path.ptr());
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return nb::list();
        }
        raise_pending();
    }
    return nb::steal(r);
}

nb::object set_actuator(State &S, nb::handle self, nb::handle model_name, nb::handle library_path,
                        nb::handle bindings_root) {
    // model_name must be a str. Without library_path, the catalog resolves the artifacts from the
    // name and bindings_root. With it, the path pair comes from the model's spec in that library,
    // and both files must exist. Either road records the configured name before handing the pair
    // to set_actuator_from_paths by attribute.
    nb::str name = arg_str(model_name, "model_name");
    nb::object paths, spec, dp, lib, bind;
    // Messages keep the model's name and the paths as Python text: a name
    // made by os.fsdecode may hold surrogate escapes.
    auto incomplete = [&](const char *what) {
        // Builds "Actuator '<name>" followed by the given tail and raises ValueError with that
        // text.
        raise_text(PyExc_ValueError, concat_text({nb::str("Actuator '"), name, nb::str(what)}));
    };
    // A None library_path chooses the artifact search; the spec lookup is used only when a library
    // is given.
    if (library_path.is_none()) {
        paths = module_global(S.g, "resolve_dtwin_artifacts")(name, bindings_root);
        lib = nb::getattr(paths, "library");
        bind = nb::getattr(paths, "py_bindings");
        if (lib.is_none() || bind.is_none())
            incomplete("' has incomplete digital-twin paths");
        set_attr(self, S.n_configured_model.ptr(), name);
        return self.attr("set_actuator_from_paths")(nb::arg("library_path") = lib, nb::arg("bindings_path") = bind);
    }
    spec = module_global(S.g, "get_actuator_spec")(name, library_path);
    dp = nb::getattr(spec, "dtwin_paths");
    if (dp.is_none())
        incomplete("' has no digital-twin paths");
    lib = nb::getattr(dp, "library");
    bind = nb::getattr(dp, "py_bindings");
    if (lib.is_none() || bind.is_none())
        incomplete("' has incomplete digital-twin paths");
    // Existence is checked on the path objects taken from the spec, the library first. The
    // FileNotFoundError therefore names the first missing file, as str() of its path.
    if (!truth(lib.attr("exists")()))
        raise_text(PyExc_FileNotFoundError, concat_text({nb::str("Library not found: "), steal_or_raise(PyObject_Str(lib.ptr()))}));
    if (!truth(bind.attr("exists")()))
        raise_text(PyExc_FileNotFoundError, concat_text({nb::str("Bindings not found: "), steal_or_raise(PyObject_Str(bind.ptr()))}));
    set_attr(self, S.n_configured_model.ptr(), name);
    return self.attr("set_actuator_from_paths")(nb::arg("library_path") = lib, nb::arg("bindings_path") = bind);
}

// ============================================================================
// Bindings
// ============================================================================

// The module's imports as a Python module of this package has them, and the
// siblings (top-level modules first, all three from the package otherwise).
void bind_namespace(nb::module_ &m) {
    // Module attributes take the place of the imports a Python module would have: math and its
    // nan, logging, the typing names used in signatures, and pathlib.Path. The siblings then
    // supply the base class, the twin engine and the catalog functions that this file looks up as
    // module globals.
    nb::module_ math = nb::module_::import_("math");
    m.attr("math") = math;
    m.attr("nan") = math.attr("nan");
    m.attr("logging") = nb::module_::import_("logging");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *n : {"Any", "Callable", "Dict", "List", "Optional", "Union"})
        m.attr(n) = typing.attr(n);
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    import_siblings(m, {{"_kavrel_actuator_base", {"KavrelActuatorBase"}},
                        {"_twin_engine", {"ActuatorWrapper", "get_default_dtwin_time_step_s"}},
                        {"_twin_catalog",
                         {"get_actuator_spec", "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"}}});
}

// __slots__ and __match_args__ both list the field names in order. Instances have exactly those
// attributes, and positional class patterns match fields in the constructor's order.
void bind_log(nb::module_ &m, const StateP &s) {
    ClassBuilder log("VirtualActuatorLog", m.attr("__name__"), nullptr, kLogDoc);
    nb::list slots;
    for (const nb::object &name : s->log_names)
        slots.append(name);
    log.attr("__slots__", nb::tuple(slots));
    log.attr("__match_args__", nb::tuple(slots));
    // Setting __hash__ to None makes instances unhashable, which goes with an __eq__ that compares
    // contents.
    log.attr("__hash__", nb::none());
    log.def("__init__", [s](nb::handle self, nb::args args, nb::kwargs kwargs) { log_init(*s, self, args, kwargs); })
        .doc("Create a log, empty unless series are given.\n\n"
             "Parameters\n"
             "----------\n"
             "<series> : list, optional\n"
             "    One list per logged signal, by position or by name, in the order of\n"
             "    ``__match_args__``; each defaults to a new empty list.\n"
             "TIME_STEP : float, optional\n"
             "    Duration of one tick, in s (default: the engine's 5e-05 s).\n"
             "time_start : float, optional\n"
             "    Time of the first row, in s (default 0.0).");
    log.def("__eq__", [s](nb::handle self, nb::handle other) { return log_eq(*s, self, other); }, arg("other"));
    log.def("__repr__", [s](nb::handle self) { return log_repr(*s, self); });
    // _append adds one row read from the given twin through the generic road.
    log.def("_append", [s](nb::handle self, nb::handle act) { log_append_generic(*s, self, act); }, arg("act"))
        .signature("(self, act: ActuatorWrapper) -> None");
    // The signature is attached only once the class exists. note_log_class then records the
    // finished class in the module state.
    nb::object cls = log.finish();
    nb::setattr(cls.attr("__init__"), "__signature__", log_init_signature());
    m.attr("VirtualActuatorLog") = cls;
    note_log_class(*s, cls);
}

// The class's tables: the parameters held in twin fields, and the defaults
// of the ones the actuator tracks itself.
void bind_parameter_tables(ClassBuilder &cls, State &S) {
    // The keys are members of the base class's VKL_Parameters. Each parameter in this table maps
    // to a dotted path under the twin, read by _read_path and written by _write_path; KP_SPEED,
    // for instance, maps to pid.spd_Kp.
    nb::object P = S.base_cls.attr("VKL_Parameters");
    nb::dict paths;
    const std::pair<const char *, const char *> rows[] = {
        {"K_DAMPING", "imp.K_damp"},           {"K_STIFFNESS", "imp.K_stiff"},
        {"TORQUE_FF", "imp.T_FF"},             {"LIM_TORQUE", "lim.lim_T"},
        {"LIM_POSITION_MAX", "lim.lim_pos_max"}, {"LIM_POSITION_MIN", "lim.lim_pos_min"},
        {"LIM_SPEED_MAX", "lim.lim_spd_max"},  {"LIM_SPEED_MIN", "lim.lim_spd_min"},
        {"PROFILE_POSITION_MAX", "lim.prof_pos_max"}, {"PROFILE_POSITION_MIN", "lim.prof_pos_min"},
        {"PROFILE_SPEED_MAX", "lim.prof_spd_max"}, {"PROFILE_SPEED_MIN", "lim.prof_spd_min"},
        {"KP_SPEED", "pid.spd_Kp"},            {"KI_SPEED", "pid.spd_Ki"},
        {"KP_POSITION", "pid.pos_Kp"}};
    for (auto &r : rows)
        paths[P.attr(r.first)] = nb::str(r.second);
    cls.attr("_PARAMETER_PATHS", paths);
    nb::dict tracked;
    // Defaults of the parameters the actuator tracks itself: NaN for values unknown until set, 0.0
    // for INVERT_FLAG and CAN_HIGH_SPEED. The NaN entries all hold the module's NaN object.
    const std::pair<const char *, double> trows[] = {
        {"FF_GAIN", kNaN}, {"PROFILE_SPEED_MAX_RAD_S", kNaN}, {"PROFILE_TORQUE_MAX_NM", kNaN},
        {"VKL_PARAM_SPEED_CUTOFF", kNaN}, {"VKL_PARAM_CURRENT_CUTOFF", kNaN}, {"INVERT_FLAG", 0.0},
        {"CAN_HIGH_SPEED", 0.0}, {"SERIAL_NUMBER", kNaN}, {"FIRMWARE_VERSION", kNaN},
        {"DEVICE_MODEL", kNaN}, {"CONTROL_VERSION", kNaN}};
    for (auto &r : trows)
        tracked[P.attr(r.first)] = std::isnan(r.second) ? S.nan : nb::object(nb::float_(r.second));
    cls.attr("_TRACKED_NUMERIC_DEFAULTS", tracked);
}

// Docstring paragraphs several of the class's methods carry word for word.
#define DOC_NO_TWIN_ERROR                                                                         \
    "ValueError\n"                                                                                \
    "    No twin is bound (\"Actuator not configured. Call set_actuator(...) first.\")."

// The quoted text is the message of the RuntimeError raised by _ensure_initialized.
#define DOC_NOT_CONNECTED_ERROR                                                                   \
    "RuntimeError\n"                                                                              \
    "    The actuator is not connected (\"Actuator not connected. Call connect() first.\")."

// Each timeout documented this way is validated as a real number and otherwise ignored.
#define DOC_UNUSED_TIMEOUT_PARAMETERS                                                             \
    "Parameters\n"                                                                                \
    "----------\n"                                                                                \
    "timeout : float, optional\n"                                                                 \
    "    Accepted for the physical actuator's signature, in s; not used.\n"

// Shared by set_actuator_from_paths and set_actuator; both return the stored twin, read back after
// binding.
#define DOC_RETURNS_NEW_TWIN                                                                      \
    "Returns\n"                                                                                   \
    "-------\n"                                                                                   \
    "ActuatorWrapper\n"                                                                           \
    "    The newly bound twin.\n"

void bind_identity(ClassBuilder &cls, const StateP &s) {
    // All three arguments default to None, so a bare KavrelActuatorVirtual() has no twin and no
    // address.
    cls.def(
           "__init__",
           [s](nb::handle self, nb::handle adapter_handler, nb::handle address, nb::handle logger) {
               init(*s, self, adapter_handler, address, logger);
           },
           arg("adapter_handler") = nb::none(), arg("address") = nb::none(), arg("logger") = nb::none())
        .doc("Create a simulated actuator, optionally with a twin already bound.\n\n"
             "Parameters\n"
             "----------\n"
             "adapter_handler : ActuatorWrapper or None, optional\n"
             "    A ready digital twin to bind (where the physical actuator takes its\n"
             "    transport); None: bind one later with ``set_actuator`` or\n"
             "    ``set_actuator_from_paths``.\n"
             "address : int or None, optional\n"
             "    Actuator address, pushed to the twin; another number is converted with\n"
             "    int().  None: no address.\n"
             "logger : logging.Logger or None, optional\n"
             "    Target of the actuator's messages; None: the base module's logger.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `address` is neither None nor a number.\n\n"
             "Examples\n"
             "--------\n"
             ">>> a = KavrelActuatorVirtual(address=0x10)")
        .signature("(self, adapter_handler: Optional[Any] = None, address: Optional[int] = None, "
                   "logger: Optional[logging.Logger] = None) -> None");
    // Both accessors use the stored address. The setter performs no range check; that is done by
    // change_address.
    cls.def_property(
           "address", [s](nb::handle self) { return get_address(*s, self); },
           [s](nb::handle self, nb::handle value) { set_address(*s, self, value); })
        .doc("Actuator address (int or None); setting it only stores it (another number is converted with int()).")
        .signature("(self) -> Optional[int]");
    cls.def_property(
           "model", [s](nb::handle self) { return get_model(*s, self); },
           [s](nb::handle self, nb::handle value) { set_model(*s, self, value); })
        .doc("Model name: the one chosen by ``set_actuator``, else the twin's motor model, else \"virtual\".\n\n"
             "Setting it stores a fallback name (a str); a name chosen by ``set_actuator`` still wins.")
        .signature("(self) -> str");
    // get_model_version is called by name, so an override of it changes this property too.
    cls.def_property_readonly("implementation_version",
                              [](nb::handle self) { return call_named(self, "get_model_version"); })
        .doc("Version text of the bound twin (see ``get_model_version``); \"virtual\" without one.")
        .signature("(self) -> str");
    cls.def("get_model_version", [s](nb::handle self) { return get_model_version(*s, self); })
        .doc("Return the bound twin's build version.\n\n"
             "Returns\n"
             "-------\n"
             "str\n"
             "    The twin library's DTwin version, else its submodule commits, else\n"
             "    \"virtual\" (also when no twin is bound).")
        .signature("(self) -> str");
    cls.def(
           "set_actuator_from_paths",
           [s](nb::handle self, nb::handle library_path, nb::handle bindings_path) {
               return set_actuator_from_paths(*s, self, library_path, bindings_path);
           },
           arg("library_path"), arg("bindings_path"))
        .doc("Bind a new digital twin loaded from a shared library and its bindings module.\n\n"
             "The previous twin is dropped without being terminated; connection, mode,\n"
             "setpoint, load, feedback settings and the log stay.  The twin is initialised\n"
             "by the first operation that needs the simulation.\n\n"
             "Parameters\n"
             "----------\n"
             "library_path : str or pathlib.Path\n"
             "    The twin's compiled shared library.\n"
             "bindings_path : str or pathlib.Path\n"
             "    The Python (ctypes) bindings module of that library.\n\n"
             DOC_RETURNS_NEW_TWIN "\n"
             "Raises\n"
             "------\n"
             "FileNotFoundError, ImportError, OSError\n"
             "    The library or the bindings cannot be loaded (the previous twin stays bound).")
        .signature("(self, library_path: Union[str, Path], bindings_path: Union[str, Path]) -> ActuatorWrapper");
    cls.def("get_sim_time_step_s", [s](nb::handle self) { return get_sim_time_step_s(*s, self); })
        .doc("Return the duration of one simulation tick, in s.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The bound twin's time step, else the telemetry log's ``TIME_STEP``\n"
             "    (5e-05 s by default).")
        .signature("(self) -> float");
    cls.def("get_sim_rate_hz", [](nb::handle self) { return get_sim_rate_hz(self); })
        .doc("Return the simulation rate, in Hz (ticks per simulated second).\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    ``1 / get_sim_time_step_s()``, 20000.0 for the default 5e-05 s step.\n\n"
             "Raises\n"
             "------\n"
             "RuntimeError\n"
             "    The time step is not positive (\"Invalid DTwin simulation timestep: ...\").")
        .signature("(self) -> float");
}

void bind_connection(ClassBuilder &cls, const StateP &s) {
    // Registered as methods so the other operations reach them by name. Overriding either one
    // changes every operation that requires or initialises the twin.
    cls.def("_require_actuator", [s](nb::handle self) { return require_actuator(*s, self); })
        .signature("(self) -> ActuatorWrapper");
    cls.def("_ensure_initialized", [s](nb::handle self) { ensure_initialized(*s, self); })
        .signature("(self) -> None");
    // timeout defaults to 1.0 and is only validated.
    cls.def(
           "connect", [s](nb::handle self, nb::handle timeout) { return connect(*s, self, timeout); },
           arg("timeout") = 1.0)
        .doc("Connect to the bound twin: push the address to it and mark the actuator connected.\n\n"
             "The twin is not initialised here (the first ``step`` or ``start`` does it).\n\n"
             DOC_UNUSED_TIMEOUT_PARAMETERS "\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    Always True.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR "\n"
             "TypeError\n"
             "    `timeout` is not a real number.")
        .signature("(self, timeout: float = 1.0) -> bool");
    // Terminates only an initialised twin; the binding itself is kept.
    cls.def("disconnect", [s](nb::handle self) { disconnect(*s, self); })
        .doc("Disconnect: an initialised twin is stopped and terminated; the twin stays bound.\n\n"
             "A later ``connect`` works without binding a twin again; the next operation\n"
             "that needs the simulation initialises it anew.")
        .signature("(self) -> None");
    cls.def(
           "send_ping", [s](nb::handle self, nb::handle timeout) { return send_ping(*s, self, timeout); },
           arg("timeout") = 1.0)
        .doc("Return True when the actuator is connected and a twin is bound.\n\n"
             DOC_UNUSED_TIMEOUT_PARAMETERS "\n"
             "Returns\n"
             "-------\n"
             "bool\n\n"
             DOC_RAISES_TIMEOUT_NOT_REAL)
        .signature("(self, timeout: float = 1.0) -> bool");
    // Equal addresses only warn; the range check runs through is_valid_actuator_address.
    cls.def(
           "change_address",
           [s](nb::handle self, nb::handle new_address) { change_address(*s, self, new_address); },
           arg("new_address"))
        .doc("Change the actuator address and push it to the twin, if one is bound.\n\n"
             "A new address equal to the current one only logs a warning.\n\n"
             "Parameters\n"
             "----------\n"
             "new_address : int\n"
             "    0x10 to 0x3FFE; another number is converted with int().\n\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    The address is out of range (\"Invalid new address ... Address must be\n"
             "    between 0x10 and 0x3FFE.\").\n"
             "TypeError\n"
             "    `new_address` is not a number.\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.change_address(0x20)")
        .signature("(self, new_address: int) -> None");
    cls.def("start", [s](nb::handle self) { start(*s, self); })
        .doc("Enable the motor of the twin, initialising the twin first if needed.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR "\n"
             DOC_NOT_CONNECTED_ERROR)
        .signature("(self) -> None");
    // stop needs neither a twin nor a connection, so it can run after disconnect.
    cls.def("stop", [s](nb::handle self) { stop(*s, self); })
        .doc("Disable the motor; needs neither a twin nor a connection.")
        .signature("(self) -> None");
    cls.def("save_config", [s](nb::handle self) { save_config(*s, self); })
        .doc("Do nothing but log that a simulated actuator keeps no configuration.")
        .signature("(self) -> None");
    cls.def(
           "blink", [s](nb::handle self, nb::handle timeout) { blink(*s, self, timeout); }, arg("timeout") = 1.0)
        .doc("Do nothing but log that blinking is a no-op for the simulated actuator.\n\n"
             "Parameters\n"
             "----------\n"
             "timeout : float, optional\n"
             "    Accepted for compatibility, in s; not used.\n\n"
             DOC_RAISES_TIMEOUT_NOT_REAL)
        .signature("(self, timeout: float = 1.0) -> None");
}

// The closing paragraphs of the mode setpoint commands' docstrings.
#define SETPOINT_DOC_TAIL                                                                          \
    "An omitted or NaN gain leaves the twin's value as it is.\n\n"                                 \
    "Raises\n"                                                                                    \
    "------\n"                                                                                    \
    "TypeError\n"                                                                                 \
    "    An argument is not a real number (nothing is changed).\n"                                \
    "ValueError\n"                                                                                \
    "    No twin is bound (\"Actuator not configured. Call set_actuator(...) first.\");\n"         \
    "    raised at the first term given other than FF_gain, after the mode and\n"                 \
    "    setpoint were set."

void bind_modes(ClassBuilder &cls, const StateP &s) {
    // get_mode returns the stored mode attribute, not the current-mode copy that change_mode also
    // writes.
    cls.def("change_mode", [s](nb::handle self, nb::handle mode) { change_mode(*s, self, mode); }, arg("mode"))
        .doc("Set the control mode; an initialised twin switches its control type at once.\n\n"
             "Parameters\n"
             "----------\n"
             "mode : KavrelActuatorBase.Mode\n"
             "    The new mode; its value is the twin's control-type code.")
        .signature("(self, mode: KavrelActuatorBase.Mode) -> None");
    cls.def("get_mode", [s](nb::handle self) { return get_attr(self, s->n_mode.ptr()); })
        .doc("Return the current control mode (a ``KavrelActuatorBase.Mode`` member).")
        .signature("(self) -> KavrelActuatorBase.Mode");
    cls.def(
           "change_setpoint", [s](nb::handle self, nb::handle setpoint) { change_setpoint(*s, self, setpoint); },
           arg("setpoint"))
        .doc("Set the reference of the current mode, used from the next tick on; the mode is unchanged.\n\n"
             "Parameters\n"
             "----------\n"
             "setpoint : float\n"
             "    Torque in N*m, speed in rad/s or position in rad, as the mode is.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `setpoint` is not a real number.")
        .signature("(self, setpoint: float) -> None");
    // The optional gains default to kNaN, the not-given marker, so each signature shows
    // float('nan').
    cls.def(
           "change_torque_setpoint",
           [s](nb::handle self, nb::handle setpoint, nb::handle id_Kp, nb::handle id_Ki, nb::handle iq_Kp,
               nb::handle iq_Ki) { change_torque_setpoint(*s, self, setpoint, id_Kp, id_Ki, iq_Kp, iq_Ki); },
           arg("setpoint"), arg("id_Kp") = kNaN, arg("id_Ki") = kNaN, arg("iq_Kp") = kNaN, arg("iq_Ki") = kNaN)
        .doc("Switch to torque mode and set the torque reference and, optionally, current-loop gains.\n\n"
             "Parameters\n"
             "----------\n"
             DOC_ARG_TORQUE_SETPOINT
             DOC_ARGS_D_AXIS_CURRENT_GAINS
             "iq_Kp, iq_Ki : float, optional\n"
             "    q-axis gains: the twin shares one set of current gains, so these are never\n"
             "    written; one that differs from the given d-axis gain logs a warning.\n\n"
             "An omitted or NaN gain leaves the twin's value as it is.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    An argument is not a real number (nothing is changed).\n"
             "ValueError\n"
             "    No twin is bound (\"Actuator not configured. Call set_actuator(...) first.\");\n"
             "    raised at the first gain given, after the mode and setpoint were set.\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.change_torque_setpoint(0.5)")
        .signature("(self, setpoint: float, id_Kp: float = float('nan'), id_Ki: float = float('nan'), "
                   "iq_Kp: float = float('nan'), iq_Ki: float = float('nan')) -> None");
    cls.def(
           "change_speed_setpoint",
           [s](nb::handle self, nb::handle setpoint, nb::handle FF_gain, nb::handle spd_Ki, nb::handle spd_Kp,
               nb::handle ref_ff_torque) {
               change_speed_setpoint(*s, self, setpoint, FF_gain, spd_Ki, spd_Kp, ref_ff_torque);
           },
           arg("setpoint"), arg("FF_gain") = kNaN, arg("spd_Ki") = kNaN, arg("spd_Kp") = kNaN,
           arg("ref_ff_torque") = kNaN)
        .doc("Switch to speed mode and set the speed reference and, optionally, speed-loop terms.\n\n"
             DOC_SPEED_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL "\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.change_speed_setpoint(10.0, spd_Kp=0.5)")
        .signature("(self, setpoint: float, FF_gain: float = float('nan'), spd_Ki: float = float('nan'), "
                   "spd_Kp: float = float('nan'), ref_ff_torque: float = float('nan')) -> None");
    cls.def(
           "change_position_setpoint",
           [s](nb::handle self, nb::handle setpoint, nb::handle FF_gain, nb::handle spd_Ki, nb::handle spd_Kp,
               nb::handle pos_Kp, nb::handle ref_ff_torque) {
               change_position_setpoint(*s, self, setpoint, FF_gain, spd_Ki, spd_Kp, pos_Kp, ref_ff_torque);
           },
           arg("setpoint"), arg("FF_gain") = kNaN, arg("spd_Ki") = kNaN, arg("spd_Kp") = kNaN,
           arg("pos_Kp") = kNaN, arg("ref_ff_torque") = kNaN)
        .doc("Switch to position mode and set the position reference and, optionally, loop terms.\n\n"
             DOC_POSITION_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL "\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.change_position_setpoint(1.57)")
        .signature("(self, setpoint: float, FF_gain: float = float('nan'), spd_Ki: float = float('nan'), "
                   "spd_Kp: float = float('nan'), pos_Kp: float = float('nan'), "
                   "ref_ff_torque: float = float('nan')) -> None");
    cls.def(
           "change_impedance_setpoint",
           [s](nb::handle self, nb::handle setpoint, nb::handle FF_gain, nb::handle K_stiff, nb::handle K_damp,
               nb::handle J_imp, nb::handle ref_ff_torque, nb::handle ref_impedance_spd,
               nb::handle ref_impedance_acel) {
               change_impedance_setpoint(*s, self, setpoint, FF_gain, K_stiff, K_damp, J_imp, ref_ff_torque,
                                         ref_impedance_spd, ref_impedance_acel);
           },
           arg("setpoint"), arg("FF_gain") = kNaN, arg("K_stiff") = kNaN, arg("K_damp") = kNaN,
           arg("J_imp") = kNaN, arg("ref_ff_torque") = kNaN, arg("ref_impedance_spd") = kNaN,
           arg("ref_impedance_acel") = kNaN)
        .doc("Switch to impedance mode and set the position reference and, optionally, impedance terms.\n\n"
             DOC_IMPEDANCE_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL)
        .signature("(self, setpoint: float, FF_gain: float = float('nan'), K_stiff: float = float('nan'), "
                   "K_damp: float = float('nan'), J_imp: float = float('nan'), "
                   "ref_ff_torque: float = float('nan'), ref_impedance_spd: float = float('nan'), "
                   "ref_impedance_acel: float = float('nan')) -> None");
    // _ensure_initialized runs first, so this raises without a twin or a connection.
    cls.def("set_home_position", [s](nb::handle self) { set_home_position(*s, self); })
        .doc("Make the current position the zero of the position measurement (one twin tick, not logged).\n\n"
             "The twin is initialised first if needed.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR "\n"
             DOC_NOT_CONNECTED_ERROR)
        .signature("(self) -> None");
    // The private helpers are registered so the public commands can call them by attribute, where
    // a subclass may replace them.
    cls.def(
           "_change_mode_if_needed", [s](nb::handle self, nb::handle mode) { change_mode_if_needed(*s, self, mode); },
           arg("mode"))
        .signature("(self, mode: KavrelActuatorBase.Mode) -> None");
    cls.def(
           "_apply_speed_setpoint_options",
           [s](nb::handle self, nb::handle FF_gain, nb::handle spd_Ki, nb::handle spd_Kp, nb::handle ref_ff_torque) {
               apply_speed_setpoint_options(*s, self, FF_gain, spd_Ki, spd_Kp, ref_ff_torque);
           },
           arg("FF_gain") = kNaN, arg("spd_Ki") = kNaN, arg("spd_Kp") = kNaN, arg("ref_ff_torque") = kNaN)
        .signature("(self, FF_gain: float = float('nan'), spd_Ki: float = float('nan'), "
                   "spd_Kp: float = float('nan'), ref_ff_torque: float = float('nan')) -> None");
    cls.def(
           "_set_feedforward_gain", [s](nb::handle self, nb::handle value) { set_feedforward_gain(*s, self, value); },
           arg("value"))
        .signature("(self, value: float) -> None");
    cls.def("_get_feedforward_gain", [s](nb::handle self) { return get_feedforward_gain(*s, self); })
        .signature("(self) -> float");
}

void bind_stepping(ClassBuilder &cls, const StateP &s) {
    // load defaults to None (keep the current load) and steps to 1, the count that tries the
    // one_tick road first.
    cls.def(
           "step", [s](nb::handle self, nb::handle load, nb::handle steps) { return step(*s, self, load, steps); },
           arg("load") = nb::none(), arg("steps") = 1)
        .doc("Advance the simulation by one or more ticks and return the feedback after the last.\n\n"
             "Each tick steps the twin with the current setpoint and load, appends one row\n"
             "to ``telemetry_log``, refreshes the feedback snapshot (and ``feedback``) and\n"
             "calls the feedback callback at the configured rate.  The twin is initialised\n"
             "on first use.  One tick lasts ``get_sim_time_step_s()`` (5e-05 s by default).\n\n"
             "Parameters\n"
             "----------\n"
             "load : float or None, optional\n"
             "    External load torque, in N*m, kept for this and later ticks; None keeps\n"
             "    the current load.\n"
             "steps : int, optional\n"
             "    Number of ticks (default 1); another number is converted with int().\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorBase.VKL_Items, float]\n"
             "    A new dict of the configured feedback items (``set_feedback_items``) and\n"
             "    their values after the last tick; empty when no items are configured.\n\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    `steps` is below 1 (\"steps must be >= 1\").\n"
             DOC_NO_TWIN_ERROR "\n"
             DOC_NOT_CONNECTED_ERROR "\n"
             "TypeError\n"
             "    `load` is neither None nor a number, or `steps` is not a number.\n\n"
             "Examples\n"
             "--------\n"
             ">>> fb = a.step(load=0.1, steps=20)  # 1 ms of simulated time")
        .signature("(self, load: Optional[float] = None, steps: int = 1) -> Dict[KavrelActuatorBase.VKL_Items, float]");
    // The result of step is dropped, so this returns None.
    cls.def(
           "start_steps", [](nb::handle self, nb::handle step_number) { start_steps(self, step_number); },
           arg("step_number"))
        .doc("Advance the simulation by a number of ticks with the current load; returns nothing.\n\n"
             "Parameters\n"
             "----------\n"
             "step_number : int\n"
             "    Number of ticks; another number is converted with int().\n\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    `step_number` is below 1, or no twin is bound.\n"
             DOC_NOT_CONNECTED_ERROR "\n"
             "TypeError\n"
             "    `step_number` is not a number.")
        .signature("(self, step_number: int) -> None");
    cls.def("change_load", [s](nb::handle self, nb::handle load) { change_load(*s, self, load); }, arg("load"))
        .doc("Set the external load torque for the next ticks, in N*m.\n\n"
             "Parameters\n"
             "----------\n"
             "load : float\n"
             "    Load torque, in N*m.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `load` is not a real number.")
        .signature("(self, load: float) -> None");
    // round_dec defaults to 3 decimal places.
    cls.def(
           "get_sim_time", [s](nb::handle self, nb::handle round_dec) { return get_sim_time(*s, self, round_dec); },
           arg("round_dec") = 3)
        .doc("Return the simulated time of the last tick, in s.\n\n"
             "Parameters\n"
             "----------\n"
             "round_dec : int, optional\n"
             "    Decimal places of the result (default 3).\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    The time of the last logged tick (the log's ``time_start``, 0.0 by\n"
             "    default, for the first tick), rounded to `round_dec` places; 0.0 before\n"
             "    any tick.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `round_dec` is not a number.")
        .signature("(self, round_dec: int = 3) -> float");
}

void bind_feedback(ClassBuilder &cls, const StateP &s) {
    cls.def(
           "set_feedback_callback",
           [s](nb::handle self, nb::handle callback) { set_feedback_callback(*s, self, callback); }, arg("callback"))
        .doc("Set the function that ``step`` calls with feedback at the configured rate.\n\n"
             "Parameters\n"
             "----------\n"
             "callback : callable or None\n"
             "    Called as ``callback(address, feedback)`` with the actuator address (int\n"
             "    or None) and a new dict mapping the configured ``VKL_Items`` members to\n"
             "    floats; None switches it off.  An exception it raises leaves ``step``.")
        .signature("(self, callback: Optional[Callable[[Optional[int], Dict[KavrelActuatorBase.VKL_Items, float]], "
                   "None]]) -> None");
    // Only the attribute error_callback is written; nothing in this file calls it.
    cls.def(
           "set_error_callback", [](nb::handle self, nb::handle callback) { set_error_callback(self, callback); },
           arg("callback"))
        .doc("Set the error callback; kept for the physical actuator's interface, never called.\n\n"
             "Twin errors show in the ``ERRORS_*`` and ``DEBUG_SIGNAL_BOOL`` feedback items.\n\n"
             "Parameters\n"
             "----------\n"
             "callback : callable\n"
             "    Stored as ``error_callback``.")
        .signature("(self, callback: Callable[[Optional[int], Dict[int, str]], None]) -> None");
    cls.def(
           "set_feedback_items", [s](nb::handle self, nb::handle items) { set_feedback_items(*s, self, items); },
           arg("items"))
        .doc("Choose the feedback items reported after each tick; clears the current snapshot.\n\n"
             "Parameters\n"
             "----------\n"
             "items : list of KavrelActuatorBase.VKL_Items\n"
             "    The items, in the order of the snapshot; duplicates count once.  Values\n"
             "    are in the twin's units: positions in rad, speeds in rad/s, torques in\n"
             "    N*m, currents in A, voltages in V, powers in W, temperatures in deg C.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `items` is not exactly a list.\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.set_feedback_items([a.VKL_Items.POSITION_FB, a.VKL_Items.SPEED_FB])")
        .signature("(self, items: List[KavrelActuatorBase.VKL_Items]) -> None");
    cls.def("set_feedback_rate", [s](nb::handle self, nb::handle rate) { set_feedback_rate(*s, self, rate); },
            arg("rate"))
        .doc("Set how often ``step`` calls the feedback callback.\n\n"
             "Parameters\n"
             "----------\n"
             "rate : KavrelActuatorBase.Rates or int\n"
             "    A ``Rates`` member (20000 / its value, in Hz) or a rate in Hz; the callback\n"
             "    then fires every ``round(get_sim_rate_hz() / rate)`` ticks (at least 1).\n"
             "    ``Rates.DISABLED`` or 0 switches it off.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `rate` is neither a ``Rates`` member nor an int.\n"
             "ValueError\n"
             "    A negative rate, or one above the simulation rate (``get_sim_rate_hz``).\n"
             "RuntimeError\n"
             "    The twin's time step is not positive.")
        .signature("(self, rate: Union[KavrelActuatorBase.Rates, int]) -> None");
    cls.def(
           "get_items_blocking",
           [s](nb::handle self, nb::handle items, nb::handle timeout) {
               return get_items_blocking(*s, self, items, timeout);
           },
           arg("items"), arg("timeout") = 1.0)
        .doc("Read feedback items from the twin now.\n\n"
             "Parameters\n"
             "----------\n"
             "items : list of KavrelActuatorBase.VKL_Items\n"
             "    The items to read; only the first 9 are read, the rest are ignored.\n"
             "timeout : float, optional\n"
             "    Accepted for the physical actuator's signature, in s; nothing waits.\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorBase.VKL_Items, float]\n"
             "    A new dict of the items and their values, in the twin's units.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `items` is not exactly a list, or `timeout` is not a real number.\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self, items: List[KavrelActuatorBase.VKL_Items], timeout: float = 1.0) -> "
                   "Dict[KavrelActuatorBase.VKL_Items, float]");
    cls.def("get_feedback", [s](nb::handle self) { return get_feedback(*s, self); })
        .doc("Return a copy of the feedback snapshot of the last tick.\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorBase.VKL_Items, float]\n"
             "    A new dict; empty before the first tick and after ``set_feedback_items``.")
        .signature("(self) -> Dict[KavrelActuatorBase.VKL_Items, float]");
    // The feedback helpers are bound as methods so they are reachable by attribute, where a
    // subclass may replace them.
    cls.def("_build_feedback_snapshot", [s](nb::handle self) { return build_snapshot(*s, self); })
        .signature("(self) -> Dict[KavrelActuatorBase.VKL_Items, float]");
    cls.def(
           "_get_item_value", [s](nb::handle self, nb::handle item) { return get_item_value(*s, self, item); },
           arg("item"))
        .signature("(self, item: KavrelActuatorBase.VKL_Items) -> float");
    cls.def("_should_emit_feedback", [s](nb::handle self) { return should_emit(*s, self); })
        .signature("(self) -> bool");
    // The lambda ignores self and forwards the callback, the address and the payload unchanged.
    cls.def(
           "_emit_callback",
           [](nb::handle, nb::handle callback, nb::handle address, nb::handle payload) {
               emit_callback(callback, address, payload);
           },
           arg("callback"), arg("address"), arg("payload"))
        .signature("(self, callback: Optional[Callable[[Optional[int], Dict[Any, Any]], None]], "
                   "address: Optional[int], payload: Dict[Any, Any]) -> None");
}

void bind_parameters(ClassBuilder &cls, const StateP &s) {
    // Each entry goes through _set_parameter_value, so the dispatch order described there applies
    // per entry.
    cls.def(
           "set_parameters", [](nb::handle self, nb::handle parameters) { set_parameters(self, parameters); },
           arg("parameters"))
        .doc("Write parameters, one after the other in the dict's order.\n\n"
             "Gains, limits and profiles go to the twin's structures; mode, setpoint,\n"
             "presets, address and CAN speed to the actuator; other parameters are only\n"
             "remembered.\n\n"
             "Parameters\n"
             "----------\n"
             "parameters : dict[KavrelActuatorBase.VKL_Parameters, float]\n"
             "    Parameter values (gains, limits in rad, rad/s and N*m as the parameter is).\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `parameters` is not exactly a dict, or a value is not a real number.\n"
             "ValueError\n"
             "    A MODE or preset value is no member, or a VKL_ADDRESS is out of range.\n"
             "ValueError\n"
             "    No twin is bound (\"Actuator not configured. Call set_actuator(...) first.\");\n"
             "    raised at the first parameter held in the twin's structures.\n\n"
             "Entries before a failing one stay written.")
        .signature("(self, parameters: Dict[KavrelActuatorBase.VKL_Parameters, float]) -> None");
    cls.def(
           "get_parameters",
           [](nb::handle self, nb::handle parameters, nb::handle timeout) {
               return get_parameters(self, parameters, timeout);
           },
           arg("parameters"), arg("timeout") = 1.0)
        .doc("Read parameters.\n\n"
             "Parameters\n"
             "----------\n"
             "parameters : list of KavrelActuatorBase.VKL_Parameters\n"
             "    The parameters to read.\n"
             "timeout : float, optional\n"
             "    Accepted for the physical actuator's signature, in s; nothing waits.\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorBase.VKL_Parameters, float]\n"
             "    A new dict in the list's order; NaN for a value never set.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `parameters` is not exactly a list, or `timeout` is not a real number.\n"
             "ValueError\n"
             "    No twin is bound (\"Actuator not configured. Call set_actuator(...) first.\");\n"
             "    raised at the first parameter held in the twin's structures.")
        .signature("(self, parameters: List[KavrelActuatorBase.VKL_Parameters], timeout: float = 1.0) -> "
                   "Dict[KavrelActuatorBase.VKL_Parameters, float]");
    cls.def("get_parameters_all", [](nb::handle self) { return get_parameters_all(self); })
        .doc("Read every ``VKL_Parameters`` member (31), in the enumeration's order.\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorBase.VKL_Parameters, float]\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[KavrelActuatorBase.VKL_Parameters, float]");
    cls.def(
           "set_can_high_speed", [s](nb::handle self, nb::handle enabled) { set_can_high_speed(*s, self, enabled); },
           arg("enabled"))
        .doc("Record whether CAN high speed is on; the simulation is not affected.\n\n"
             "Parameters\n"
             "----------\n"
             "enabled : bool\n"
             "    Taken by its truth value.")
        .signature("(self, enabled: bool) -> None");
    cls.def(
           "set_torque_performance", [s](nb::handle self, nb::handle p) { set_torque_performance(*s, self, p); },
           arg("performance"))
        .doc("Record the torque-control preset; the twin is not affected.\n\n"
             "Parameters\n"
             "----------\n"
             "performance : KavrelActuatorBase.TorquePerformance")
        .signature("(self, performance: KavrelActuatorBase.TorquePerformance) -> None");
    cls.def(
           "set_speed_performance", [s](nb::handle self, nb::handle p) { set_speed_performance(*s, self, p); },
           arg("performance"))
        .doc("Record the speed-control preset; the twin is not affected.\n\n"
             "Parameters\n"
             "----------\n"
             "performance : KavrelActuatorBase.SpeedPerformance")
        .signature("(self, performance: KavrelActuatorBase.SpeedPerformance) -> None");
    cls.def("get_all_parameters", [s](nb::handle self) { return get_all_parameters(*s, self); })
        .doc("Return the twin's gains, impedance, limits, profile and filter settings, grouped.\n\n"
             "Returns\n"
             "-------\n"
             "dict[str, dict[str, float]]\n"
             "    Group name -> field name -> value; NaN for a field the twin lacks.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[str, Dict[str, float]]");
    // These are the per-parameter entry points that set_parameters and get_parameters call by
    // attribute.
    cls.def(
           "_set_parameter_value",
           [s](nb::handle self, nb::handle parameter, nb::handle value) {
               set_parameter_value(*s, self, parameter, value);
           },
           arg("parameter"), arg("value"))
        .signature("(self, parameter: KavrelActuatorBase.VKL_Parameters, value: float) -> None");
    cls.def(
           "_get_parameter_value",
           [s](nb::handle self, nb::handle parameter) { return get_parameter_value(*s, self, parameter); },
           arg("parameter"))
        .signature("(self, parameter: KavrelActuatorBase.VKL_Parameters) -> float");
    cls.def(
           "_set_filter_cutoff",
           [s](nb::handle self, nb::handle speed_cutoff, nb::handle current_cutoff) {
               set_filter_cutoff(*s, self, speed_cutoff, current_cutoff);
           },
           arg("speed_cutoff") = nb::none(), arg("current_cutoff") = nb::none())
        .signature("(self, speed_cutoff: Optional[float] = None, current_cutoff: Optional[float] = None) -> None");
    cls.def(
           "_get_filter_cutoff", [s](nb::handle self, nb::handle key) { return get_filter_cutoff(*s, self, key); },
           arg("key"))
        .signature("(self, key: str) -> float");
}

void bind_inspection(ClassBuilder &cls, const StateP &s) {
    // _read_path and _write_path serve the parameters listed in _PARAMETER_PATHS.
    cls.def("_read_path", [s](nb::handle self, nb::handle path) { return read_path(*s, self, path); }, arg("path"))
        .signature("(self, path: str) -> float");
    cls.def(
           "_write_path",
           [s](nb::handle self, nb::handle path, nb::handle value) { write_path(*s, self, path, value); },
           arg("path"), arg("value"))
        .signature("(self, path: str, value: float) -> None");
    // get_info and get_motor_state share dump_floats over fixed name tables, each requiring a
    // twin.
    cls.def("get_info", [s](nb::handle self) { return dump_floats(*s, self, "info", kInfoFields); })
        .doc("Return the twin's ``info`` signals: references and feedback of the loops.\n\n"
             "Returns\n"
             "-------\n"
             "dict[str, float]\n"
             "    Positions in rad, speeds in rad/s, torques in N*m, currents in A,\n"
             "    voltages in V, winding temperature in deg C.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[str, float]");
    cls.def("get_motor_state", [s](nb::handle self) { return dump_floats(*s, self, "motor", kMotorFields); })
        .doc("Return the twin's motor model signals (phase and dq currents and voltages, powers, efficiencies).\n\n"
             "Returns\n"
             "-------\n"
             "dict[str, float]\n"
             "    Currents in A, voltages in V, powers in W, speeds in rad/s, torques in N*m.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[str, float]");
    cls.def("get_measurements", [s](nb::handle self) { return get_measurements(*s, self); })
        .doc("Return the twin's sensor measurements (encoder turns and positions, speeds, torque).\n\n"
             "Returns\n"
             "-------\n"
             "dict[str, int | float]\n"
             "    Turn counts as int; positions in rad, speeds in rad/s, torque in N*m.\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[str, Union[int, float]]");
    cls.def("get_debug_flags", [s](nb::handle self) { return get_debug_flags(*s, self); })
        .doc("Return the twin's limit flags (torque, current, position and speed limits reached).\n\n"
             "Returns\n"
             "-------\n"
             "dict[str, bool]\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> Dict[str, bool]");
    cls.def("has_errors", [s](nb::handle self) { return has_errors(*s, self); })
        .doc("Return True when any of the twin's limit flags is set (see ``get_debug_flags``).\n\n"
             "Raises\n"
             "------\n"
             DOC_NO_TWIN_ERROR)
        .signature("(self) -> bool");
    // Static helpers take no self and convert their argument with the same checks as the instance
    // methods.
    cls.def_static("_bool_to_float", [](nb::handle value) { return bool_to_float(value); }, arg("value"))
        .signature("(value: bool) -> float");
    cls.def_static("_safe_divisor", [](nb::handle value) { return safe_divisor(value); }, arg("value"))
        .signature("(value: float) -> float");
    cls.def_static("_is_nan", [](nb::handle value) { return is_nan(value); }, arg("value"))
        .signature("(value: float) -> bool");
}

void bind_selection(ClassBuilder &cls, const StateP &s) {
    // Static, so it can be called on the class before any actuator exists.
    cls.def_static(
           "discover_available_actuators",
           [s](nb::handle bindings_path) { return discover_available_actuators(*s, bindings_path); },
           arg("bindings_path"))
        .doc("List the model names whose digital-twin artifacts exist for this platform.\n\n"
             "Parameters\n"
             "----------\n"
             "bindings_path : str or pathlib.Path\n"
             "    The first place to look for the artifacts' root.\n\n"
             "Returns\n"
             "-------\n"
             "list of str\n"
             "    Sorted model names; empty when no artifact root is found.")
        .signature("(bindings_path: Union[str, Path]) -> List[str]");
    // model_name is required; library_path and bindings_root default to None, which selects the
    // artifact search.
    cls.def(
           "set_actuator",
           [s](nb::handle self, nb::handle model_name, nb::handle library_path, nb::handle bindings_root) {
               return set_actuator(*s, self, model_name, library_path, bindings_root);
           },
           arg("model_name"), arg("library_path") = nb::none(), arg("bindings_root") = nb::none())
        .doc("Bind the digital twin of a model, found by name.\n\n"
             "Without `library_path` the model's artifacts are searched for this platform;\n"
             "with it, the paths come from that actuator library (YAML).  The previous\n"
             "twin is dropped without being terminated.\n\n"
             "Parameters\n"
             "----------\n"
             "model_name : str\n"
             "    The model name, which ``model`` reports from then on.\n"
             "library_path : str, pathlib.Path or None, optional\n"
             "    An actuator library file naming the model's twin paths.\n"
             "bindings_root : str, pathlib.Path or None, optional\n"
             "    Where the artifact search starts.\n\n"
             DOC_RETURNS_NEW_TWIN "\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `model_name` is not a str.\n"
             "FileNotFoundError\n"
             "    No artifacts for the model; or the library file, or a twin file it\n"
             "    names, does not exist.\n"
             "KeyError\n"
             "    The library holds no such model.\n"
             "ValueError\n"
             "    The model's twin paths are missing or incomplete.\n\n"
             "Examples\n"
             "--------\n"
             ">>> a.set_actuator(\"my-model\")  # doctest: +SKIP")
        .signature("(self, model_name: str, library_path: Union[str, Path, None] = None, "
                   "bindings_root: Union[str, Path, None] = None) -> ActuatorWrapper");
}

const char *kActuatorDoc =
    "Control a DTwin-backed virtual Kavrel actuator.\n\n"
    "    The command surface matches the physical actuator, with three differences:\n"
    "    the digital-twin library must be selected before connecting (``set_actuator``\n"
    "    or ``set_actuator_from_paths``), the simulator must be stepped explicitly\n"
    "    (``step``), and the external load must be provided by software.\n"
    "    ";

void bind_actuator(nb::module_ &m, const StateP &s) {
    // The class is built under the module's name with kActuatorDoc as its docstring.
    ClassBuilder cls("KavrelActuatorVirtual", m.attr("__name__"), nullptr, kActuatorDoc);
    // The tables go on the class first, before the methods are added. finish then creates the
    // class with the state's base class as its only base.
    bind_parameter_tables(cls, *s);
    bind_identity(cls, s);
    bind_connection(cls, s);
    bind_modes(cls, s);
    bind_stepping(cls, s);
    bind_feedback(cls, s);
    bind_parameters(cls, s);
    bind_inspection(cls, s);
    bind_selection(cls, s);
    nb::object virt = cls.finish(nb::make_tuple(s->base_cls));
    m.attr("KavrelActuatorVirtual") = virt;
    // The finished class is published as a module attribute and recorded in the module state.
    note_actuator_class(*s, virt);
}

} // namespace

VKL_MODULE(kavrel_actuator_virtual, m) {
    // Setup runs in order: common initialisation, the namespace imports, then the state made from
    // the module, the series type, the log class and the actuator class.
    module_init_common();
    m.doc() = "Simulated Kavrel actuator served by a digital twin, with its telemetry log.";
    bind_namespace(m);
    StateP s = make_state(m);
    // Exposes the state's native tick counter; the lambda holds its own copy of s.
    m.def("_native_tick_count", [s]() { return s->native_ticks; },
          "Internal: ticks run entirely on the native road since the module was loaded.");
    make_series_type(m);
    bind_log(m, s);
    bind_actuator(m, s);
    // __all__ exports exactly the two classes.
    nb::list all;
    all.append(nb::str("KavrelActuatorVirtual"));
    all.append(nb::str("VirtualActuatorLog"));
    m.attr("__all__") = all;
}
