// Actuator vocabulary and the base class shared by the physical and the
// simulated actuator.
#include "core/plain/shared_docs.hpp"
#include "core/py/pyutil.hpp"

#include <memory>

namespace nb = nanobind;
using namespace vkl;

namespace {

// Module state: the namespace the methods read at call time (`logger`,
// `is_valid_actuator_address`) and the attribute names, interned once from
// kNames.
struct State {
    // The module's own `__dict__` (borrowed in the module init, not copied), so `module_global`
    // sees any later assignment to a module attribute, such as a replaced `logger` or
    // `is_valid_actuator_address`.
    nb::dict g;
    // Each field holds the Python string for one attribute name, filled once by `intern_names`
    // from `kNames` and reused on every call. A new attribute name needs both a member here and a
    // row in `kNames`.
    nb::object n_logger, n_address, n_feedback_callback, n_error_callback, n_default_error_callback, n_feedback,
        n_low_feedback, n_connected, n_got_pong, n_got_parameters, n_model, n_models_names, n_parameters,
        n_can_high_speed, n_current_mode, n_is_valid_address, n_error, n_warning, n_stop, n_items;
};
using StateP = std::shared_ptr<State>;

// Pairs each `State` member with the text interned into it. The text must match the attribute name
// the methods read and write, because `init` and the callbacks reach attributes only through these
// fields.
const NameRow<State> kNames[] = {
    {&State::n_logger, "logger"},
    {&State::n_address, "address"},
    {&State::n_feedback_callback, "_feedback_callback"},
    {&State::n_error_callback, "error_callback"},
    {&State::n_default_error_callback, "_default_error_callback"},
    {&State::n_feedback, "feedback"},
    {&State::n_low_feedback, "low_feedback"},
    {&State::n_connected, "_connected"},
    {&State::n_got_pong, "_got_pong"},
    {&State::n_got_parameters, "got_parameters"},
    {&State::n_model, "model"},
    {&State::n_models_names, "MODELS_NAMES"},
    {&State::n_parameters, "parameters"},
    {&State::n_can_high_speed, "can_high_speed"},
    {&State::n_current_mode, "_current_mode"},
    {&State::n_is_valid_address, "is_valid_actuator_address"},
    {&State::n_error, "error"},
    {&State::n_warning, "warning"},
    {&State::n_stop, "stop"},
    {&State::n_items, "items"},
};

// ---- state ----------------------------------------------------------------------------
void init(State &S, nb::handle self, nb::handle address, nb::handle logger) {
    // The address is converted before any attribute is set. An address that `arg_int` rejects
    // therefore raises before `self` gains any state from this call.
    nb::object addr = arg_int(address, "address");
    // Any falsy `logger` falls back to the module's `logger` global, not only None. That global is
    // read at call time, so a logger placed in the module after import is the one picked up.
    nb::object lg = truth(logger) ? nb::borrow(logger) : module_global(S.g, S.n_logger);
    nb::setattr(self, S.n_logger, lg);
    nb::setattr(self, S.n_address, addr);
    nb::setattr(self, S.n_feedback_callback, nb::none());
    // Read from the instance, so the stored callback is the bound `_default_error_callback` of the
    // actual class. A subclass that overrides it gets its own version as the default.
    nb::setattr(self, S.n_error_callback, nb::getattr(self, S.n_default_error_callback));
    // Each instance gets its own fresh dict. `get_feedback` hands this very object out, so callers
    // see later updates made in place.
    nb::setattr(self, S.n_feedback, nb::dict());
    nb::setattr(self, S.n_low_feedback, nb::dict());
    nb::setattr(self, S.n_connected, nb::bool_(false));
    nb::setattr(self, S.n_got_pong, nb::bool_(false));
    nb::setattr(self, S.n_got_parameters, nb::bool_(false));
    // Looked up through `self`, so a subclass or instance that overrides `MODELS_NAMES` supplies
    // the first entry. With the class list from `bind_vocabulary`, that is the entry for model
    // code 0.
    nb::setattr(self, S.n_model, nb::getattr(self, S.n_models_names)[nb::int_(0)]);
    nb::setattr(self, S.n_parameters, nb::dict());
    nb::setattr(self, S.n_can_high_speed, nb::bool_(false));
    nb::setattr(self, S.n_current_mode, nb::none());
}

// Returns whatever `_connected` holds, unconverted. `init` sets it to False, and the property
// converts nothing.
nb::object connected(State &S, nb::handle self) { return nb::getattr(self, S.n_connected); }

// The base has no version to give and always raises; each subclass must override the property.
nb::object implementation_version(nb::handle) {
    raise(PyExc_NotImplementedError, "implementation_version must be implemented by actuator subclasses");
}

// Accepts only None or an exact dict. A dict subclass fails `PyDict_CheckExact`, so an
// `OrderedDict` stored in `feedback` raises TypeError naming its type.
nb::object get_feedback(State &S, nb::handle self) {
    nb::object fb = nb::getattr(self, S.n_feedback);
    if (fb.is_none() || PyDict_CheckExact(fb.ptr()))
        return fb;
    raise(PyExc_TypeError, std::string("Expected dict, got ") + tp_name_of(fb));
}

// Static: the address is checked by `arg_int` first, then passed to the protocol check found in
// the module namespace.
nb::object is_valid_actuator_address(State &S, nb::handle address) {
    nb::object a = arg_int(address, "address");
    // Looked up at call time, so the protocol check can be replaced.
    return module_global(S.g, S.n_is_valid_address)(a);
}

// ---- callbacks --------------------------------------------------------------------------
void set_feedback_callback(State &S, nb::handle self, nb::handle callback) {
    // Stored as given, with no check that it is callable. None removes the callback.
    nb::setattr(self, S.n_feedback_callback, callback);
}

// Stored unchecked, so a non-callable only fails when an error report calls it.
void set_error_callback(State &S, nb::handle self, nb::handle callback) { nb::setattr(self, S.n_error_callback, callback); }

// Both arguments are ignored and nothing is stored. Each call only issues the DeprecationWarning
// through `warn_caller`.
void set_low_freq_feedback_callback(nb::handle, nb::handle) {
    warn_caller(PyExc_DeprecationWarning, "set_low_freq_feedback_callback is deprecated, use get_items_blocking instead");
}

// Logs one line per reported error and stops the actuator for each code above 15. With errors `{3:
// "a", 16: "b"}`, it logs two error lines, calls `stop` once and logs one warning.
void default_error_callback(State &S, nb::handle self, nb::handle address, nb::handle errors) {
    nb::object addr = arg_int(address, "address");
    nb::dict errs = arg_dict(errors, "errors");
    // The hex form pads to at least three digits: address 0x10 gives "010", and 0x3FFE gives
    // "3FFE".
    nb::str hex = format_text(addr, "03X");
    // `fifteen` is built once for all comparisons. The loop variables live outside the loop, so
    // each assignment releases the previous iteration's object.
    nb::object fifteen = nb::int_(15), code, description, line, logger;
    // Iterating the live items view keeps the interpreter's own check
    // against a dictionary that changes size while it is handled.
    for (nb::handle item : iterate(errs.attr(S.n_items)())) {
        // Each item from the `items()` view is a (key, value) pair: the error code and its
        // description.
        code = item[0];
        description = item[1];
        // Built as Python text: str() of code and description, whatever
        // characters they hold.
        line = steal_or_raise(
            PyUnicode_FromFormat("Actuator 0x%U Error code: %S - %S", hex.ptr(), code.ptr(), description.ptr()));
        // The logger is read again for each line rather than once, so a logger replaced during the
        // loop (for example by `stop`) receives the later lines.
        logger = nb::getattr(self, S.n_logger);
        logger.attr(S.n_error)(line);
        // Python's own `>` is used, so a code that cannot be compared with an int raises
        // TypeError. That happens after the error line for that code has already been logged.
        if (truth(steal_or_raise(PyObject_RichCompare(code.ptr(), fifteen.ptr(), Py_GT)))) {
            // Resolved on the instance, so a subclass's `stop` runs. With the base `stop`,
            // NotImplementedError propagates and ends the loop before the warning line is logged.
            self.attr(S.n_stop)();
            line = steal_or_raise(PyUnicode_FromFormat(
                "Actuator 0x%U Stopping actuator (override error_callback to change this behavior)", hex.ptr()));
            // The logger is re-read after `stop`, since `stop` may have run any code, including a
            // logger change.
            logger = nb::getattr(self, S.n_logger);
            logger.attr(S.n_warning)(line);
        }
    }
}

// The base has no way to stop a device and always raises; each subclass must override it.
void stop(nb::handle) { raise(PyExc_NotImplementedError, "stop() must be implemented by actuator subclasses"); }

// ---- bindings -------------------------------------------------------------------------
void bind_namespace(nb::module_ &m) {
    // Module namespace, in the order a reader of the module expects it.
    { nb::list all; all.append(nb::str("KavrelActuatorBase")); m.attr("__all__") = all; }
    // Re-exports `Enum` into the module namespace for readers of the module, alongside the typing
    // names below.
    nb::module_ enum_mod = nb::module_::import_("enum");
    m.attr("Enum") = enum_mod.attr("Enum");
    nb::module_ logging = nb::module_::import_("logging");
    m.attr("logging") = logging;
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *n : {"Any", "Callable", "Dict", "Optional"})
        m.attr(n) = typing.attr(n);
    m.attr("warnings") = nb::module_::import_("warnings");
    // This places `is_valid_actuator_address` from the sibling `_protocol` module into this
    // namespace. It must be present before the static method is called, because that method looks
    // it up at call time.
    import_siblings(m, {{"_protocol", {"is_valid_actuator_address"}}});
    // The module-level logger, named after this module's `__name__`, is the fallback `init` uses
    // when no logger is passed.
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
}

// The model names and the enumerations, as class attributes.
void bind_vocabulary(ClassBuilder &cls) {
    // The enums get this module name, and `q` prefixes their qualified names so they read as
    // nested in `KavrelActuatorBase`.
    nb::handle mn = cls.module_name();
    const std::string q = "KavrelActuatorBase.";

    // Device-model names by the code a device reports; 5 is the CAN adapter.
    nb::list models;
    // The list index is the model code. Code 3 gives "VK60", and code 10, the last, gives "VK160".
    // The empty entry at index 0 keeps the later codes aligned.
    for (const char *n : {"", "VK40", "VK50", "VK60", "VK70", "CAN_ADAPTER", "VK80", "VK90", "VK110", "VK130", "VK160"})
        models.append(nb::str(n));
    cls.attr("MODELS_NAMES", models);

    // Mode values start at 2; no member has the value 0 or 1.
    cls.attr("Mode", make_enum("Mode", mn, q + "Mode",
                               "Control modes available for Kavrel actuator implementations.",
                               {{"FVI", 2}, {"OPEN_LOOP", 3}, {"DVI", 4}, {"TORQUE", 5}, {"SPEED", 6},
                                {"POSITION", 7}, {"IMPEDANCE", 8}}));
    // DISABLED is 0, and the other values grow as the named rate falls, from 10 for RATE_2KHZ to
    // 20000 for RATE_1HZ.
    cls.attr("Rates", make_enum("Rates", mn, q + "Rates",
                                "Feedback update rates for high/low frequency data streams.",
                                {{"DISABLED", 0}, {"RATE_2KHZ", 10}, {"RATE_1KHZ", 20}, {"RATE_500HZ", 40},
                                 {"RATE_200HZ", 100}, {"RATE_100HZ", 200}, {"RATE_50HZ", 400},
                                 {"RATE_20HZ", 1000}, {"RATE_10HZ", 2000}, {"RATE_5HZ", 4000},
                                 {"RATE_2HZ", 10000}, {"RATE_1HZ", 20000}}));
    // Three presets, valued 1 to 3.
    cls.attr("TorquePerformance", make_enum("TorquePerformance", mn, q + "TorquePerformance",
                                            "Performance presets for torque control mode.",
                                            {{"AGGRESSIVE", 1}, {"BALANCED", 2}, {"SOFT", 3}}));
    // The same three presets as TorquePerformance with the same values, plus CUSTOM at 4.
    cls.attr("SpeedPerformance", make_enum("SpeedPerformance", mn, q + "SpeedPerformance",
                                           "Performance presets for speed control mode.",
                                           {{"AGGRESSIVE", 1}, {"BALANCED", 2}, {"SOFT", 3}, {"CUSTOM", 4}}));
    // The values are not contiguous and not listed in numeric order (SET_FEEDBACK_HIGH_RATE 6
    // comes after 22). Each value appears once.
    cls.attr("_VKL_Actions",
             make_enum("_VKL_Actions", mn, q + "_VKL_Actions",
                       "Internal VKL action identifiers used in actuator command payloads.",
                       {{"START", 1}, {"STOP", 2}, {"CHANGE_MODE", 3}, {"CHANGE_SETPOINT", 4},
                        {"CHANGE_SETPOINT_FF", 16}, {"CHANGE_SETPOINT_TORQUE", 17},
                        {"CHANGE_SETPOINT_SPEED", 18}, {"CHANGE_SETPOINT_POSITION", 19},
                        {"CHANGE_SETPOINT_IMPEDANCE", 20}, {"CHANGE_SETPOINT_SPEED_INTERNAL", 21},
                        {"CHANGE_SETPOINT_POSITION_INTERNAL", 22}, {"SET_FEEDBACK_HIGH_RATE", 6},
                        {"SET_FEEDBACK_HIGH_ITEMS", 7}, {"RESET_ENCODER_POSITION", 10},
                        {"SET_PARAMETERS", 11}, {"GET_PARAMETERS", 12}, {"SET_TORQUE_PERFORMANCE", 13},
                        {"SET_SPEED_PERFORMANCE", 14}, {"GET_ITEMS", 15}, {"START_SINE_REF", 56},
                        {"SAVE", 57}, {"PING", 64}, {"BLINK", 65}, {"ENTER_BOOTLOADER", 193},
                        {"DEBUG_CLEAR_CONFIG", 194}, {"DEBUG_RESET_INT_ENC", 195},
                        {"DEBUG_RESET_EXT_ENC", 196}}));
    // The codes fall in separate ranges: 1 to 15 for tuning and limits, 48 and 49 for mode and
    // setpoint, 64 to 71 for presets and cutoffs, and 128 to 133 for device identity.
    cls.attr("VKL_Parameters",
             make_enum("VKL_Parameters", mn, q + "VKL_Parameters",
                       "Parameters that can be read or written through the actuator API.",
                       {{"K_DAMPING", 1}, {"K_STIFFNESS", 2}, {"TORQUE_FF", 3}, {"LIM_TORQUE", 4},
                        {"LIM_POSITION_MAX", 5}, {"LIM_POSITION_MIN", 6}, {"LIM_SPEED_MAX", 7},
                        {"LIM_SPEED_MIN", 8}, {"PROFILE_POSITION_MAX", 9}, {"PROFILE_POSITION_MIN", 10},
                        {"PROFILE_SPEED_MAX", 11}, {"PROFILE_SPEED_MIN", 12}, {"KP_SPEED", 13},
                        {"KI_SPEED", 14}, {"KP_POSITION", 15}, {"MODE", 48}, {"SETPOINT", 49},
                        {"TORQUE_PERFORMANCE", 64}, {"SPEED_PERFORMANCE", 65},
                        {"PROFILE_SPEED_MAX_RAD_S", 66}, {"PROFILE_TORQUE_MAX_NM", 67},
                        {"INVERT_FLAG", 68}, {"FF_GAIN", 69}, {"VKL_PARAM_SPEED_CUTOFF", 70},
                        {"VKL_PARAM_CURRENT_CUTOFF", 71}, {"FIRMWARE_VERSION", 128}, {"VKL_ADDRESS", 129},
                        {"SERIAL_NUMBER", 130}, {"DEVICE_MODEL", 131}, {"CONTROL_VERSION", 132},
                        {"CAN_HIGH_SPEED", 133}}));
    // POSITION_FB_INTERNAL (115) sits among the position items, out of numeric order. The value 78
    // is not used.
    cls.attr("VKL_Items",
             make_enum("VKL_Items", mn, q + "VKL_Items",
                       "Feedback items available for monitoring actuator state.",
                       {{"ENCODER_INT", 65}, {"ENCODER_INT_RAW", 66}, {"ENCODER_EXT", 67},
                        {"ENCODER_EXT_RAW", 68}, {"SPEED_FB", 69}, {"IA", 70}, {"IB", 71}, {"IC", 72},
                        {"TORQUE_SENS", 73}, {"TORQUE_SENS_RAW", 74}, {"POSITION_REF", 75},
                        {"POSITION_FB", 76}, {"POSITION_FB_INTERNAL", 115}, {"SPEED_REF", 77},
                        {"ID_REF", 79}, {"ID_FB", 80}, {"IQ_REF", 81}, {"IQ_FB", 82}, {"VD_REF", 83},
                        {"VQ_REF", 84}, {"TORQUE_REF", 85}, {"TORQUE_FB", 86},
                        {"REFERENCE_A_VOLTAGE", 87}, {"REFERENCE_B_VOLTAGE", 88},
                        {"REFERENCE_C_VOLTAGE", 89}, {"BUS_POWER", 90}, {"BUS_CURRENT", 91},
                        {"THREE_PHASE_POWER", 92}, {"MECHANICAL_POWER", 93}, {"INVERTER_EFFICIENCY", 94},
                        {"MOTOR_EFFICIENCY", 95}, {"ERRORS_ENCODER_INT", 96}, {"ERRORS_ENCODER_EXT", 97},
                        {"ERRORS_OVERRUN", 98}, {"VBUS", 112}, {"TEMP_PCB", 113}, {"TEMP_MOTOR", 114},
                        {"DEBUG_SIGNAL_BOOL", 144}, {"DEBUG_SIGNAL01", 145}, {"DEBUG_SIGNAL02", 146},
                        {"DEBUG_SIGNAL03", 147}, {"DEBUG_SIGNAL04", 148}, {"DEBUG_SIGNAL05", 149},
                        {"DEBUG_SIGNAL06", 150}, {"DEBUG_SIGNAL07", 151}, {"DEBUG_SIGNAL08", 152},
                        {"DEBUG_SIGNAL09", 153}, {"DEBUG_SIGNAL10", 154}}));
    // Some of these values are also used by VKL_Parameters (128 and 131), but the two are separate
    // enumerations.
    cls.attr("_VKL_Other", make_enum("_VKL_Other", mn, q + "_VKL_Other",
                                     "Internal VKL non-action message identifiers.",
                                     {{"BEACON", 128}, {"ERRORS", 130}, {"PARAMETERS", 131}}));
}

// Each bound lambda holds its own copy of `s`, which keeps the shared `State` alive for as long as
// any of the class's methods exist.
void bind_actuator_base(nb::module_ &m, const StateP &s) {
    ClassBuilder cls("KavrelActuatorBase", m.attr("__name__"), nullptr,
                     "Internal shared actuator vocabulary, state, and callbacks.");
    bind_vocabulary(cls);
    // Defaults are address 0 and logger None, so a bare call uses address 0 and the module logger.
    cls.def("__init__", [s](nb::handle self, nb::handle address, nb::handle logger) { init(*s, self, address, logger); },
            arg("address") = 0, arg("logger") = nb::none())
        .doc("Set up the state both actuator kinds share.\n\n"
             "Parameters\n"
             "----------\n"
             "address : int, optional\n"
             "    Bus address of the actuator (default 0, the device at the USB end of the\n"
             "    link).  Another number is converted with int(); no range check is made.\n"
             "logger : logging.Logger or None, optional\n"
             "    Target of the actuator's messages; None (or any falsy value): the module's\n"
             "    logger.\n\n"
             DOC_RAISES_ADDRESS_NOT_NUMBER)
        .signature("(self, address: int = 0, logger: Optional[logging.Logger] = None) -> None");
    // Read-only: code outside `connect` and `disconnect` changes the value only by assigning
    // `_connected` directly.
    cls.def_property_readonly("connected", [s](nb::handle self) { return connected(*s, self); })
        .doc("True while the actuator counts as connected (set by ``connect``, cleared by ``disconnect``).")
        .signature("(self) -> bool");
    // Bound without `State`, since it only raises.
    cls.def_property_readonly("implementation_version", &implementation_version)
        .doc("Version text of what serves the actuator (firmware or twin); every subclass provides it.\n\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a class that does not override it.")
        .signature("(self) -> str");
    cls.def("set_feedback_callback",
            [s](nb::handle self, nb::handle callback) { set_feedback_callback(*s, self, callback); },
            arg("callback"))
        .doc("Set the function called with every new feedback snapshot.\n\n"
             "Parameters\n"
             "----------\n"
             "callback : callable or None\n"
             "    Called as ``callback(address, feedback)``: the actuator's address (int) and a\n"
             "    dict mapping ``VKL_Items`` members to float values.  None removes it.  A\n"
             "    physical actuator calls it on the transport's polling thread.")
        .signature("(self, callback: Callable[[int, dict], None]) -> None");
    cls.def("set_error_callback", [s](nb::handle self, nb::handle callback) { set_error_callback(*s, self, callback); },
            arg("callback"))
        .doc("Set the function called when the actuator reports errors.\n\n"
             "Parameters\n"
             "----------\n"
             "callback : callable\n"
             "    Called as ``callback(address, errors)``: the actuator's address (int) and a\n"
             "    dict mapping error bit numbers (int) to their descriptions (str).  It\n"
             "    replaces the default, which logs every error and stops the actuator for\n"
             "    codes above 15.")
        .signature("(self, callback: Callable[[int, dict], None]) -> None");
    // Bound without `State`, since it stores nothing.
    cls.def("set_low_freq_feedback_callback", &set_low_freq_feedback_callback, arg("callback"))
        .doc("Deprecated: does nothing but warn; read items with ``get_items_blocking``.\n\n"
             "Parameters\n"
             "----------\n"
             "callback : callable\n"
             "    Ignored.\n\n"
             "Warns\n"
             "-----\n"
             "DeprecationWarning\n"
             "    On every call.")
        .signature("(self, callback: Callable[[Any], None]) -> None");
    // Returns the live dict, not a copy, as `get_feedback` returns it.
    cls.def("get_feedback", [s](nb::handle self) { return get_feedback(*s, self); })
        .doc("Return the latest feedback snapshot.\n\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    The actuator's ``feedback`` dict itself (not a copy), mapping ``VKL_Items``\n"
             "    members to float values; empty until feedback arrived.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    ``feedback`` was replaced by something other than a dict or None.")
        .signature("(self) -> Dict[Any, Any]");
    // Static, so the check can be called on the class without an instance, as in the docstring's
    // example.
    cls.def_static("is_valid_actuator_address",
                   [s](nb::handle address) { return is_valid_actuator_address(*s, address); }, arg("address"))
        .doc("Check whether an address is a valid actuator address (0x10 to 0x3FFE).\n\n"
             "Parameters\n"
             "----------\n"
             "address : int\n"
             "    The address; another number is converted with int().\n\n"
             "Returns\n"
             "-------\n"
             "bool\n\n"
             DOC_RAISES_ADDRESS_NOT_NUMBER "\n\n"
             "Examples\n"
             "--------\n"
             ">>> KavrelActuatorBase.is_valid_actuator_address(0x10)\n"
             "True")
        .signature("(address: int) -> bool");
    // Registered under the private name that `init` reads to set the default `error_callback`.
    cls.def("_default_error_callback",
            [s](nb::handle self, nb::handle address, nb::handle errors) {
                default_error_callback(*s, self, address, errors);
            },
            arg("address"), arg("errors"))
        .doc("Log each reported error; stop the actuator for every code above 15.")
        .signature("(self, address: int, errors: dict) -> None");
    // Bound without `State`, since the base only raises.
    cls.def("stop", &stop)
        .doc("Disable the actuator's control; every subclass provides it.\n\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a class that does not override it.")
        .signature("(self) -> None");
    // The class is placed in the module only once all its members and vocabulary are defined.
    m.attr("KavrelActuatorBase") = cls.finish();
}

} // namespace

// The order matters here: `State` is filled before any binding captures it, and the namespace
// exists before the class that reads from it.
VKL_MODULE(_kavrel_actuator_base, m) {
    module_init_common();
    // Held by `shared_ptr`, so it lives as long as the lambdas that copy it.
    auto s = std::make_shared<State>();
    // The module's own dict is borrowed, not copied. Attributes set later by `bind_namespace` or
    // by users are visible through `g`.
    s->g = nb::borrow<nb::dict>(m.attr("__dict__"));
    // The names must be interned before `bind_actuator_base` hands `State` to methods that read
    // these fields.
    intern_names(*s, kNames);
    bind_namespace(m);
    bind_actuator_base(m, s);
}
