// Physical actuator driven through a VKL transport, and the bus scanner built
// on it: the classes' Python surface.  Commands are packed and sent by
// real/commands.cpp and leave through `_send_VKL_common`; the replies come
// back on the transport's polling thread through `_can_callback`, which
// real/receive.cpp decodes in place from the payload list.
#include "core/plain/shared_docs.hpp"
#include "core/py/pyutil.hpp"
#include "real/commands.hpp"
#include "real/lists.hpp"
#include "real/receive.hpp"
#include "real/state.hpp"
#include "real/waits.hpp"

#include <climits>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

namespace nb = nanobind;
namespace pl = vkl::payload;
using namespace vkl;
using namespace vkl::real;

namespace {

// A scan bound as a C++ integer; bounds beyond its range are clamped, which
// keeps the probing order (nothing is probed when begin lies above end).
long long scan_bound(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // PyLong_AsLongLongAndOverflow reports range errors through overflow rather than raising, so
    // only -1 together with a set error is a real failure.
    if (x == -1 && PyErr_Occurred())
        raise_pending();
    // Clamping high to LLONG_MAX - 1 keeps scan's loop finite: i <= end turns false before ++i
    // could step past LLONG_MAX.
    if (overflow > 0)
        return LLONG_MAX - 1;
    // A bound below the range becomes LLONG_MIN; an end that is clamped low therefore still sits
    // below any begin, and the scan is empty.
    if (overflow < 0)
        return LLONG_MIN;
    return x;
}

// print(text); the text stays Python text, so a port name with surrogate
// escapes reaches the stream as it is.
void print_line(nb::handle text) { builtins().attr("print")(text); }

// ---- KavrelActuatorReal: connection ------------------------------------------

void init(State &S, nb::handle self, nb::handle adapter_handler, nb::handle address, nb::handle logger) {
    // The address is converted with int() before the base initialiser sees it, so 16.0 arrives as
    // 16 and a non-number raises TypeError before any state is set.
    nb::object addr = arg_int(address, "address"), adapter, own, callback;
    // The base class is called directly with address and logger as keywords, not through super().
    S.base_cls.attr("__init__")(self, nb::arg("address") = addr, nb::arg("logger") = logger);
    set_attr(self, S.n_adapter, adapter_handler);
    // The firmware version starts as the text "x.x.x"; implementation_version returns it until a
    // ping answer replaces it.
    set_attr(self, S.n_firmware_version, nb::str("x.x.x"));
    // Adapter, address and callback are read back from the instance, not taken from the arguments,
    // so the registration uses what the attributes hold after the base initialiser ran.
    adapter = get_attr(self, S.n_adapter);
    own = get_attr(self, S.n_address);
    callback = get_attr(self, S.n_can_callback);
    // Registers the bound _can_callback under this actuator's address; replies for that address
    // then reach this object. Nothing is sent on the bus here.
    call_method(adapter, S.n_set_callback, own, callback);
}

nb::object implementation_version(State &S, nb::handle self) {
    nb::object v = get_attr(self, S.n_firmware_version);
    // None passes through unchanged; any value that is neither None nor str raises TypeError
    // rather than being returned.
    if (!v.is_none() && !PyUnicode_Check(v.ptr()))
        raise(PyExc_TypeError, std::string("Expected str, got ") + tp_name_of(v));
    return v;
}

nb::object connect(State &S, nb::handle self, nb::handle timeout) {
    // The timeout is made a Python float first, so 2 is passed as 2.0 and a non-number fails
    // before anything is sent.
    nb::object t = nb::float_(arg_float(timeout)), r;
    // With the offset flag, args[0] is self, the positional count of 1 covers self alone, and
    // S.kw_timeout names the one trailing value; the call is self.send_ping(timeout=t), so an
    // override of send_ping is honoured.
    PyObject *args[] = {self.ptr(), t.ptr()};
    r = steal_or_raise(
        PyObject_VectorcallMethod(S.n_send_ping.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_timeout.ptr()));
    // The ping result is stored as connected and read back, so connect returns what the attribute
    // yields.
    set_attr(self, S.n_connected, r);
    return get_attr(self, S.n_connected);
}

void disconnect(State &S, nb::handle self) {
    // The stop command goes out through the instance's stop while the callback is still
    // registered; the transport itself is not closed.
    call_method(self, S.n_stop);
    nb::object adapter = get_attr(self, S.n_adapter), own;
    own = get_attr(self, S.n_address);
    call_method(adapter, S.n_remove_callback, own);
    // connected is set to False after the callback is removed; a later connect pings again, but
    // the callback stays unregistered until something registers it anew.
    set_attr(self, S.n_connected, Py_False);
}

// ---- mode and setpoints --------------------------------------------------------

void change_mode(State &S, nb::handle self, nb::handle mode) {
    // The cache is updated before the command is built, so a send that raises still leaves the new
    // mode cached.
    set_attr(self, S.n_current_mode, mode);
    nb::list payload;
    // Payload: the change-mode action byte, then the mode member's value.
    append_byte(payload, S.a_change_mode);
    append(payload, get_attr(mode, S.n_value));
    send(S, self, payload);
}

nb::object get_mode(State &S, nb::handle self) {
    nb::object current = get_attr(self, S.n_current_mode), wait = nb::float_(0.5);
    nb::list request;
    // A truthy cached mode is returned at once, with no bus traffic.
    if (truth(current))
        return current;
    append(request, S.p_mode);
    // Requests the MODE parameter through the instance's get_parameters with a 0.5 s timeout;
    // current_mode is then read again.
    call_method_kw(self, S.n_get_parameters, request, S.kw_timeout, wait);
    current = get_attr(self, S.n_current_mode);
    if (truth(current))
        return current;
    // Still no mode after the request: Mode.SPEED is returned without being cached.
    return S.mode_speed;
}

void change_setpoint(State &S, nb::handle self, nb::handle sp) {
    // The null mode handle is how setpoint is told not to switch modes; only the one setpoint
    // value follows the action byte.
    setpoint<1>(S, self, nb::handle(), S.a_change_setpoint, {sp});
}

void change_torque_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle id_Kp, nb::handle id_Ki,
                            nb::handle iq_Kp, nb::handle iq_Ki) {
    // Five values in this order: the setpoint, then the four current-loop gains; the template
    // count must match the length of the list.
    setpoint<5>(S, self, S.mode_torque, S.a_sp_torque, {sp, id_Kp, id_Ki, iq_Kp, iq_Ki});
}

void change_speed_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle spd_Ki,
                           nb::handle spd_Kp, nb::handle ref_ff_torque) {
    // The cached mode is compared with Mode.SPEED; a different mode is switched before the five
    // speed values are sent.
    setpoint<5>(S, self, S.mode_speed, S.a_sp_speed, {sp, FF_gain, spd_Ki, spd_Kp, ref_ff_torque});
}

void change_position_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle spd_Ki,
                              nb::handle spd_Kp, nb::handle pos_Kp, nb::handle ref_ff_torque) {
    // Six values: the setpoint, four gains, then the feed-forward torque, in the order of the
    // Python signature.
    setpoint<6>(S, self, S.mode_position, S.a_sp_position, {sp, FF_gain, spd_Ki, spd_Kp, pos_Kp, ref_ff_torque});
}

void change_impedance_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle K_stiff,
                               nb::handle K_damp, nb::handle J_imp, nb::handle ref_ff_torque,
                               nb::handle ref_impedance_spd, nb::handle ref_impedance_acel) {
    // Eight values, the widest setpoint packet; every omitted argument arrives here as the
    // module's nan.
    setpoint<8>(S, self, S.mode_impedance, S.a_sp_impedance,
                {sp, FF_gain, K_stiff, K_damp, J_imp, ref_ff_torque, ref_impedance_spd, ref_impedance_acel});
}

void internal_change_speed_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle spd_b0, nb::handle spd_wc,
                                    nb::handle spd_wo) {
    // Uses the speed mode but a separate internal action code, with four values after the action
    // byte.
    setpoint<4>(S, self, S.mode_speed, S.a_sp_speed_internal, {sp, spd_b0, spd_wc, spd_wo});
}

void internal_change_position_setpoint(State &S, nb::handle self, nb::handle sp, nb::handle pos_Ki, nb::handle pos_Kd,
                                       nb::handle pos_b0, nb::handle pos_wc, nb::handle pos_wo, nb::handle spd_b0,
                                       nb::handle spd_wc, nb::handle spd_wo) {
    // Nine values: the setpoint, five position-controller parameters, then three speed-controller
    // parameters.
    setpoint<9>(S, self, S.mode_position, S.a_sp_position_internal,
                {sp, pos_Ki, pos_Kd, pos_b0, pos_wc, pos_wo, spd_b0, spd_wc, spd_wo});
}

// ---- parameters and configuration ----------------------------------------------

nb::object get_parameters_all(State &S, nb::handle self) {
    // Requests every parameter in State.params_all through the instance's get_parameters, so an
    // override of it is used and its result is returned as it is.
    nb::list all = nb::list(S.params_all);
    return call_method(self, S.n_get_parameters, all);
}

void set_can_high_speed(State &S, nb::handle self, nb::handle high_speed) {
    // The argument is reduced to its truth value; for example 2 or "yes" both enable high speed.
    bool on = truth(high_speed);
    set_attr(self, S.n_can_high_speed, on ? Py_True : Py_False);
    nb::dict record;
    // Written as 1.0 or 0.0, because set_parameters packs every value as a single-precision float.
    record[S.p_can_high_speed] = nb::float_(on ? 1.0 : 0.0);
    call_method(self, S.n_set_parameters, record);
}

// [action, performance.value]
void send_preset(State &S, nb::handle self, long action, nb::handle performance) {
    nb::list payload;
    // For example, a speed preset gives [a_speed_performance, performance.value].
    append_byte(payload, action);
    append(payload, get_attr(performance, S.n_value));
    send(S, self, payload);
}

void enter_bootloader(State &S, nb::handle self) {
    send_action(S, self, S.a_bootloader);
    // Blocks for S.pause_bootloader after the action is sent, before returning to the caller.
    pause(S, S.pause_bootloader);
}

void change_address(State &S, nb::handle self, nb::handle new_address_arg) {
    nb::object new_address = arg_int(new_address_arg, "new_address"), current, valid;
    nb::dict record;
    // The decimal text of the converted int, used in both log messages; for example 0x20 gives
    // "32".
    std::string text = py_str(new_address);
    current = get_attr(self, S.n_address);
    // Equal to the current address: only a warning is logged and nothing is sent.
    if (eq(new_address, current)) {
        log_to(S, self, S.n_warning, "New address is the same as the current address " + text);
        return;
    }
    // Validity is decided by the instance's is_valid_address; a refused address is logged as an
    // error and nothing is written.
    valid = call_method(self, S.n_is_valid_address, new_address);
    if (!truth(valid)) {
        log_to(S, self, S.n_error,
               "Invalid new address " + text + ". Address must be between 0x10 and 0x3FFE (16 to 16382)");
        return;
    }
    // The address goes out as a float parameter value, for example 0x20 as 32.0, because
    // parameters are packed as floats.
    record[S.p_vkl_address] = steal_or_raise(PyNumber_Float(new_address.ptr()));
    call_method(self, S.n_set_parameters, record);
    // The object takes the new address only after set_parameters returned; the device sends no
    // confirmation that it took it.
    set_attr(self, S.n_address, new_address);
}

void restore_factory_parameters(State &S, nb::handle self, nb::handle settle_time_arg) {
    nb::object settle = nb::float_(arg_float(settle_time_arg));
    // Control is stopped and high-rate feedback disabled before the clear command, so no feedback
    // stream runs while the configuration is cleared.
    call_method(self, S.n_stop);
    call_method(self, S.n_set_feedback_rate, S.rates_disabled);
    send_action(S, self, S.a_clear_config);
    // The local caches are reset after the command: high speed off, no cached mode, and empty
    // feedback, low-rate feedback and parameter maps.
    set_attr(self, S.n_can_high_speed, Py_False);
    set_attr(self, S.n_current_mode, Py_None);
    set_attr(self, S.n_feedback, nb::dict());
    set_attr(self, S.n_low_feedback, nb::dict());
    set_attr(self, S.n_parameters, nb::dict());
    // The settle time is waited last, so a negative value raises only after the command went out.
    pause(S, settle);
}

// ---- superseded names ------------------------------------------------------------
// Each checks its argument, warns at the caller's line, then forwards through
// the instance (or, for the low-rate stream that no longer exists, only warns).

void warn_superseded(const std::string &old_name, const std::string &new_name) {
    // warn_caller gives the warning the caller's line; the text reads, for example, "changeAddress
    // is deprecated, use change_address instead".
    warn_caller(PyExc_DeprecationWarning, old_name + " is deprecated, use " + new_name + " instead");
}

void change_address_alias(State &S, nb::handle self, nb::handle new_address) {
    // The argument is checked before the warning, so a non-number raises TypeError and no warning
    // is issued.
    nb::object a = arg_int(new_address, "new_address");
    warn_superseded("changeAddress", "change_address");
    call_method(self, S.n_change_address, a);
}

nb::object get_items_blocking_alias(State &S, nb::handle self, nb::handle items, nb::handle timeout) {
    // items must be exactly a list, and the timeout must be real, before any warning or call.
    arg_list(items, "items");
    nb::object t = nb::float_(arg_float(timeout)), r;
    warn_superseded("getItemsBlocking", "get_items_blocking");
    r = call_method_kw(self, S.n_get_items_blocking, items, S.kw_timeout, t);
    // The forwarded result must be None or a dict; anything else raises TypeError.
    if (!r.is_none() && !PyDict_Check(r.ptr()))
        raise(PyExc_TypeError, std::string("Expected dict, got ") + tp_name_of(r));
    return r;
}

void reset_encoder_position_alias(State &S, nb::handle self) {
    warn_superseded("reset_encoder_position", "set_home_position");
    // Forwards to the instance's set_home_position, so an override of it is used.
    call_method(self, S.n_set_home_position);
}

// ---- codec ------------------------------------------------------------------------

nb::str parse_firmware_version(nb::handle v) {
    // Only numbers pass; the mask conversion below then keeps the low 64 bits of any int, so a
    // negative or oversized value wraps instead of raising OverflowError.
    nb::object i = arg_int(v, "firmware_version_uint16");
    unsigned long long packed = PyLong_AsUnsignedLongLongMask(i.ptr());
    // The mask conversion signals failure only as all-ones together with a set error; all-ones
    // alone is a valid packed value.
    if (packed == (unsigned long long) -1 && PyErr_Occurred())
        raise_pending();
    std::string text = pl::firmware_text(packed);
    return nb::str(text.data(), text.size());
}

// ---- KavrelActuatorScannerReal ----------------------------------------------------

void scanner_init(State &S, nb::handle self, nb::handle adapter_handler, nb::handle logger) {
    // The scanner is a KavrelActuatorReal at address 0, the USB end of the link, and pings it at
    // once through the instance's connect.
    S.real_cls.attr("__init__")(self, adapter_handler, 0, nb::arg("logger") = logger);
    nb::object answered = call_method(self, S.n_connect), adapter, model, upper;
    nb::str text;
    adapter = get_attr(self, S.n_adapter);
    // No answer: a not-responding line with the adapter's port is printed, and connected keeps the
    // ping's false result.
    if (!truth(answered)) {
        text = concat_text({nb::str("Device at port '"), get_attr(adapter, S.n_port), nb::str("' not responding")});
        print_line(text);
        return;
    }
    model = get_attr(self, S.n_model);
    upper = model.attr("upper")();
    // The model text is upper-cased first, so the match ignores case; PySequence_Contains gives 1
    // when CAN_ADAPTER appears anywhere in it and -1 on error.
    int is_adapter = PySequence_Contains(upper.ptr(), nb::str("CAN_ADAPTER").ptr());
    if (is_adapter < 0)
        raise_pending();
    // An answering device that is not a CAN adapter is reported as connected over USB, its port is
    // closed and connected set False, so scan refuses to run.
    if (!is_adapter) {
        text = concat_text({model, nb::str(" connected via USB at port '"), get_attr(adapter, S.n_port), nb::str("'")});
        print_line(text);
        call_method(adapter, S.n_close);
        set_attr(self, S.n_connected, Py_False);
        return;
    }
    // The model and firmware version come from the ping answer, so they are printed only after it.
    text = concat_text({get_attr(self, S.n_model), nb::str(" version "), get_attr(self, S.n_firmware_version),
                        nb::str(" connected at port '"), get_attr(adapter, S.n_port), nb::str("'")});
    print_line(text);
}

nb::list scan(State &S, nb::handle self, nb::handle begin_arg, nb::handle end_arg) {
    // Both bounds are converted and clamped before use; begin above end gives an empty loop and an
    // empty list.
    long long begin = scan_bound(arg_int(begin_arg, "begin"));
    long long end = scan_bound(arg_int(end_arg, "end"));
    nb::list addresses;
    nb::object address, adapter, callback, found;
    nb::str text;
    // No CAN adapter answered at construction: an error is logged and the empty list returned.
    if (!truth(get_attr(self, S.n_connected))) {
        log_to(S, self, S.n_error, "CAN adapter is not connected");
        return addresses;
    }
    try {
        // For each address in turn: the instance address is switched, the callback registered
        // under it, a ping sent with S.scan_ping_timeout, and the callback removed, so one address
        // at a time is registered.
        for (long long i = begin; i <= end; ++i) {
            address = steal_or_raise(PyLong_FromLongLong(i));
            // The address attribute is updated for each probe; after the loop it holds the last
            // address probed.
            set_attr(self, S.n_address, address);
            adapter = get_attr(self, S.n_adapter);
            callback = get_attr(self, S.n_can_callback);
            call_method(adapter, S.n_set_callback, address, callback);
            // The same vectorcall form as connect: self.send_ping(timeout=S.scan_ping_timeout).
            PyObject *args[] = {self.ptr(), S.scan_ping_timeout.ptr()};
            found = steal_or_raise(PyObject_VectorcallMethod(
                S.n_send_ping.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, S.kw_timeout.ptr()));
            if (truth(found)) {
                char head[96];
                // For example address 16 gives "Device found: address 0x10 (16)\tmodel "; 96 bytes
                // hold even the widest pair of long long values.
                std::snprintf(head, sizeof head, "Device found: address 0x%llX (%lld)\tmodel ", i, i);
                text = concat_text({nb::str(head), get_attr(self, S.n_model), nb::str("\tfirmware version "),
                                    get_attr(self, S.n_firmware_version)});
                print_line(text);
                // The Python int object used for the probe is appended, so the list keeps the
                // order of probing, which is increasing.
                append(addresses, address);
            }
            adapter = get_attr(self, S.n_adapter);
            call_method(adapter, S.n_remove_callback, address);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
    }
    return addresses;
}

// ---- bindings -------------------------------------------------------------------------
// Each member is bound with its docstring and the signature of its Python
// definition (annotations kept as text; `nan` defaults are the module's nan).

void bind_namespace(nb::module_ &m) {
    // Fills the module namespace with the names that the classes and the signature text look up:
    // sleep, time, struct, logging, nan, the typing names and warnings.
    nb::module_ time_mod = nb::module_::import_("time");
    m.attr("sleep") = time_mod.attr("sleep");
    m.attr("time") = time_mod.attr("time");
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("nan") = nb::module_::import_("math").attr("nan");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Union"})
        m.attr(n) = typing.attr(n);
    m.attr("warnings") = nb::module_::import_("warnings");
    // Copies the base class and the protocol's limits in from sibling modules.
    import_siblings(m, {{"_kavrel_actuator_base", {"KavrelActuatorBase"}},
                        {"_protocol",
                         {"VKL_ACTUATOR_ADDRESS_MAX", "VKL_MAX_FEEDBACK_ITEMS_PER_REQUEST",
                          "VKL_MAX_PARAMETERS_PER_REQUEST"}}});
    // The rate ceiling that set_feedback_rate checks and the base of its divider: a target of 5000
    // Hz gives 20000 / 5000 = 4.
    m.attr("MAX_FEEDBACK_RATE_ALLOWED_HZ") = 20000;
}

void bind_connection(ClassBuilder &cls, const StateP &s, nb::handle one) {
    cls.def("__init__",
            [s](nb::handle self, nb::handle adapter_handler, nb::handle address, nb::handle logger) {
                // `one` is the shared float 1.0 default for every timeout and settle argument of
                // the class.
                init(*s, self, adapter_handler, address, logger);
            },
            arg("adapter_handler"), arg("address"), arg("logger") = nb::none())
        .doc("Create an actuator at `address` on the transport `adapter_handler` and register its\n"
             "receive callback with the transport.  Nothing is sent.\n\n"
             "Parameters\n"
             "----------\n"
             "adapter_handler : VklOverUsb\n"
             "    The transport of the bus the actuator is on.\n"
             "address : int\n"
             "    VKL address of the actuator (0x10 to 0x3FFE); another number is converted\n"
             "    with int().\n"
             "logger : logging.Logger or None, optional\n"
             "    Target of the actuator's messages; None: the base module's logger.\n\n"
             DOC_RAISES_ADDRESS_NOT_NUMBER "\n\n"
             "Examples\n"
             "--------\n"
             ">>> actuator = KavrelActuatorReal(VklOverUsb(), 0x10)  # doctest: +SKIP")
        .signature("(self, adapter_handler: Any, address: int, logger: Optional[logging.Logger] = None) -> None");
    // A read-only property: each read goes through implementation_version and its str-or-None
    // check.
    cls.def_property_readonly("implementation_version",
                              [s](nb::handle self) { return implementation_version(*s, self); })
        .doc("Firmware version reported by the actuator (\"x.x.x\" before the first ping answer).")
        .signature("(self) -> str");
    cls.def("connect", [s](nb::handle self, nb::handle timeout) { return connect(*s, self, timeout); },
            arg("timeout") = one)
        .doc("Ping the actuator; True when it answered within `timeout` seconds.\n\n"
             "Parameters\n"
             "----------\n"
             "timeout : float, optional\n"
             "    Longest wait for the answer, in s (default 1.0).\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    Whether the actuator answered; ``connected`` then tells the same.\n\n"
             DOC_RAISES_TIMEOUT_NOT_REAL)
        .signature("(self, timeout: float = 1.0) -> bool");
    // Disconnecting unregisters only this actuator's callback, so other actuators on the same
    // transport keep receiving.
    cls.def("disconnect", [s](nb::handle self) { disconnect(*s, self); })
        .doc("Stop the actuator, unregister its receive callback and mark it disconnected.\n"
             "The transport stays open.")
        .signature("(self) -> None");
    // send_ping comes from real/commands and is the method that connect and scan call by name.
    cls.def("send_ping", [s](nb::handle self, nb::handle timeout) { return send_ping(*s, self, timeout); },
            arg("timeout") = one)
        .doc("Send one ping; True when the answer arrived within `timeout` seconds, else False.\n\n"
             "Parameters\n"
             "----------\n"
             "timeout : float, optional\n"
             "    Longest wait, in s (default 1.0).\n\n"
             "Returns\n"
             "-------\n"
             "bool\n\n"
             DOC_RAISES_TIMEOUT_NOT_REAL)
        .signature("(self, timeout: float = 1.0) -> bool");
    // The binding passes the argument unconverted; change_address does the int conversion itself.
    cls.def("change_address",
            [s](nb::handle self, nb::handle new_address) { change_address(*s, self, new_address); },
            arg("new_address"))
        .doc("Write a new VKL address to the actuator.\n\n"
             "The address must be a valid actuator address (0x10 to 0x3FFE).  Later commands of\n"
             "this object go to the new address; nothing confirms that the device took it.\n\n"
             "Parameters\n"
             "----------\n"
             "new_address : int\n"
             "    0x10 to 0x3FFE; another number is converted with int().  An address out\n"
             "    of range, or the current one, is only logged and nothing is sent.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `new_address` is not a number.")
        .signature("(self, new_address: int) -> None");
    // start and stop each send one action byte; the action codes are read from the state at call
    // time through the captured pointer.
    cls.def("start", [s](nb::handle self) { send_action(*s, self, s->a_start); })
        .doc("Enable the actuator's control.")
        .signature("(self) -> None");
    cls.def("stop", [s](nb::handle self) { send_action(*s, self, s->a_stop); })
        .doc("Disable the actuator's control.")
        .signature("(self) -> None");
}

void bind_mode(ClassBuilder &cls, const StateP &s) {
    // Only the cache and one command; no reply is awaited.
    cls.def("change_mode", [s](nb::handle self, nb::handle mode) { change_mode(*s, self, mode); }, arg("mode"))
        .doc("Change the actuator control mode.\n\n"
             "The mode is cached on this object; mode setpoint commands switch modes only when the\n"
             "cached mode differs.\n\n"
             "Parameters\n"
             "----------\n"
             "mode : KavrelActuatorReal.Mode\n"
             "    The new control mode.")
        .signature("(self, mode: KavrelActuatorReal.Mode) -> None");
    // The 0.5 s wait happens only on a cache miss.
    cls.def("get_mode", [s](nb::handle self) { return get_mode(*s, self); })
        .doc("Return the current actuator control mode.\n\n"
             "The cached mode when there is one; otherwise the MODE parameter is read (0.5 s at\n"
             "most), and Mode.SPEED is returned when the device does not tell.\n\n"
             "Returns\n"
             "-------\n"
             "KavrelActuatorReal.Mode")
        .signature("(self) -> KavrelActuatorReal.Mode");
    // The setpoint goes out as the reference of whatever mode the device is in.
    cls.def("change_setpoint", [s](nb::handle self, nb::handle sp) { change_setpoint(*s, self, sp); },
            arg("setpoint"))
        .doc("Change the setpoint for the current control mode.\n\n"
             "The value is the reference of whichever mode is active; the mode is not changed.\n\n"
             "Parameters\n"
             "----------\n"
             "setpoint : float\n"
             "    Torque in N*m, speed in rad/s or position in rad, as the active mode is.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `setpoint` is not a real number.\n"
             "OverflowError\n"
             "    A finite value beyond the single-precision range.")
        .signature("(self, setpoint: float) -> None");
}

// The closing paragraphs of every setpoint command's docstring (the values
// after the setpoint are packed as single-precision floats).
#define SETPOINT_DOC_TAIL                                                                              \
    "An omitted gain is sent as NaN.\n\n"                                                          \
    "Raises\n"                                                                                    \
    "------\n"                                                                                    \
    "TypeError\n"                                                                                 \
    "    An argument is not a real number.\n"                                                     \
    "OverflowError\n"                                                                             \
    "    A finite value beyond the single-precision range."

void bind_setpoints(ClassBuilder &cls, const StateP &s, nb::handle nan) {
    // `nan` is the module's math.nan object, so an omitted gain reaches the packer as NaN, and
    // signature_names lets the signature text show nan.
    cls.def("change_torque_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle id_Kp, nb::handle id_Ki, nb::handle iq_Kp,
                nb::handle iq_Ki) { change_torque_setpoint(*s, self, sp, id_Kp, id_Ki, iq_Kp, iq_Ki); },
            arg("setpoint"), arg("id_Kp") = nan, arg("id_Ki") = nan, arg("iq_Kp") = nan, arg("iq_Ki") = nan)
        .doc("Switch to torque mode and send a torque setpoint.\n\n"
             "Parameters\n"
             "----------\n"
             DOC_ARG_TORQUE_SETPOINT
             DOC_ARGS_D_AXIS_CURRENT_GAINS
             "iq_Kp, iq_Ki : float, optional\n"
             "    q-axis current-loop proportional and integral gains.\n\n"
             SETPOINT_DOC_TAIL "\n\n"
             "Examples\n"
             "--------\n"
             ">>> actuator.change_torque_setpoint(0.2)  # 0.2 N*m  # doctest: +SKIP")
        .signature("(self, setpoint: float, id_Kp: float = nan, id_Ki: float = nan, "
                   "iq_Kp: float = nan, iq_Ki: float = nan) -> None");
    // The five speed arguments are bound in the order setpoint<5> packs them.
    cls.def("change_speed_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle spd_Ki, nb::handle spd_Kp,
                nb::handle ref_ff_torque) {
                change_speed_setpoint(*s, self, sp, FF_gain, spd_Ki, spd_Kp, ref_ff_torque);
            },
            arg("setpoint"), arg("FF_gain") = nan, arg("spd_Ki") = nan, arg("spd_Kp") = nan,
            arg("ref_ff_torque") = nan)
        .doc("Switch to speed mode and send a speed setpoint.\n\n"
             DOC_SPEED_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL "\n\n"
             "Examples\n"
             "--------\n"
             ">>> actuator.change_speed_setpoint(10.0)  # 10 rad/s  # doctest: +SKIP")
        .signature("(self, setpoint: float, FF_gain: float = nan, spd_Ki: float = nan, "
                   "spd_Kp: float = nan, ref_ff_torque: float = nan) -> None");
    // pos_Kp comes after the speed gains here, matching the order of the packed list.
    cls.def("change_position_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle spd_Ki, nb::handle spd_Kp,
                nb::handle pos_Kp, nb::handle ref_ff_torque) {
                change_position_setpoint(*s, self, sp, FF_gain, spd_Ki, spd_Kp, pos_Kp, ref_ff_torque);
            },
            arg("setpoint"), arg("FF_gain") = nan, arg("spd_Ki") = nan, arg("spd_Kp") = nan, arg("pos_Kp") = nan,
            arg("ref_ff_torque") = nan)
        .doc("Switch to position mode and send a position setpoint.\n\n"
             DOC_POSITION_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL "\n\n"
             "Examples\n"
             "--------\n"
             ">>> actuator.change_position_setpoint(1.57)  # rad  # doctest: +SKIP")
        .signature("(self, setpoint: float, FF_gain: float = nan, spd_Ki: float = nan, "
                   "spd_Kp: float = nan, pos_Kp: float = nan, ref_ff_torque: float = nan) -> None");
    // The documented parameters come from the shared docs header, so this docstring stays in line
    // with the other actuator classes.
    cls.def("change_impedance_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle FF_gain, nb::handle K_stiff, nb::handle K_damp,
                nb::handle J_imp, nb::handle ref_ff_torque, nb::handle ref_impedance_spd,
                nb::handle ref_impedance_acel) {
                change_impedance_setpoint(*s, self, sp, FF_gain, K_stiff, K_damp, J_imp, ref_ff_torque,
                                          ref_impedance_spd, ref_impedance_acel);
            },
            arg("setpoint"), arg("FF_gain") = nan, arg("K_stiff") = nan, arg("K_damp") = nan, arg("J_imp") = nan,
            arg("ref_ff_torque") = nan, arg("ref_impedance_spd") = nan, arg("ref_impedance_acel") = nan)
        .doc("Switch to impedance mode and send an impedance setpoint.\n\n"
             DOC_IMPEDANCE_SETPOINT_PARAMETERS "\n"
             SETPOINT_DOC_TAIL)
        .signature("(self, setpoint: float, FF_gain: float = nan, K_stiff: float = nan, K_damp: float = nan, "
                   "J_imp: float = nan, ref_ff_torque: float = nan, ref_impedance_spd: float = nan, "
                   "ref_impedance_acel: float = nan) -> None");
}

void bind_internal_setpoints(ClassBuilder &cls, const StateP &s, nb::handle nan) {
    // The internal setpoints have their own action codes, separate from the speed and position
    // ones.
    cls.def("internal_change_speed_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle spd_b0, nb::handle spd_wc, nb::handle spd_wo) {
                internal_change_speed_setpoint(*s, self, sp, spd_b0, spd_wc, spd_wo);
            },
            arg("setpoint"), arg("spd_b0") = nan, arg("spd_wc") = nan, arg("spd_wo") = nan)
        .doc("Send an internal speed-controller setpoint packet.\n\n"
             "Parameters\n"
             "----------\n"
             DOC_ARG_SPEED_SETPOINT
             "spd_b0, spd_wc, spd_wo : float, optional\n"
             "    Parameters of the device's internal speed controller.\n\n"
             SETPOINT_DOC_TAIL)
        .signature("(self, setpoint: float, spd_b0: float = nan, spd_wc: float = nan, "
                   "spd_wo: float = nan) -> None");
    // Nine arguments after self, packed in the same order as the signature.
    cls.def("internal_change_position_setpoint",
            [s](nb::handle self, nb::handle sp, nb::handle pos_Ki, nb::handle pos_Kd, nb::handle pos_b0,
                nb::handle pos_wc, nb::handle pos_wo, nb::handle spd_b0, nb::handle spd_wc, nb::handle spd_wo) {
                internal_change_position_setpoint(*s, self, sp, pos_Ki, pos_Kd, pos_b0, pos_wc, pos_wo, spd_b0,
                                                  spd_wc, spd_wo);
            },
            arg("setpoint"), arg("pos_Ki") = nan, arg("pos_Kd") = nan, arg("pos_b0") = nan, arg("pos_wc") = nan,
            arg("pos_wo") = nan, arg("spd_b0") = nan, arg("spd_wc") = nan, arg("spd_wo") = nan)
        .doc("Send an internal position-controller setpoint packet.\n\n"
             "Parameters\n"
             "----------\n"
             DOC_ARG_POSITION_SETPOINT
             "pos_Ki, pos_Kd, pos_b0, pos_wc, pos_wo : float, optional\n"
             "    Parameters of the device's internal position controller.\n"
             "spd_b0, spd_wc, spd_wo : float, optional\n"
             "    Parameters of the device's internal speed controller.\n\n"
             SETPOINT_DOC_TAIL)
        .signature("(self, setpoint: float, pos_Ki: float = nan, pos_Kd: float = nan, pos_b0: float = nan, "
                   "pos_wc: float = nan, pos_wo: float = nan, spd_b0: float = nan, spd_wc: float = nan, "
                   "spd_wo: float = nan) -> None");
}

void bind_feedback(ClassBuilder &cls, const StateP &s, nb::handle one) {
    // Sends the reset-encoder action; the superseded reset_encoder_position forwards here by name.
    cls.def("set_home_position", [s](nb::handle self) { send_action(*s, self, s->a_reset_encoder); })
        .doc("Set the current actuator position as the zero reference.")
        .signature("(self) -> None");
    // The item list is checked and packed in real/commands.
    cls.def("set_feedback_items", [s](nb::handle self, nb::handle items) { set_feedback_items(*s, self, items); },
            arg("items"))
        .doc("Configure the high-frequency feedback item stream.\n\n"
             "Parameters\n"
             "----------\n"
             "items : list of KavrelActuatorReal.VKL_Items\n"
             "    Feedback items to include in telemetry packets.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `items` is not exactly a list.\n"
             "AttributeError\n"
             "    An element is not a VKL_Items member (has no ``value``).\n\n"
             "Examples\n"
             "--------\n"
             ">>> actuator.set_feedback_items([actuator.VKL_Items.POSITION_FB])  # doctest: +SKIP")
        .signature("(self, items: List['KavrelActuatorReal.VKL_Items']) -> None");
    // A Rates member or an int is accepted; the 20000 Hz ceiling is the module constant set in
    // bind_namespace.
    cls.def("set_feedback_rate", [s](nb::handle self, nb::handle rate) { set_feedback_rate(*s, self, rate); },
            arg("rate"))
        .doc("Configure the high-frequency feedback rate.\n\n"
             "Parameters\n"
             "----------\n"
             "rate : KavrelActuatorReal.Rates or int\n"
             "    A Rates divider member, or an integer target rate in Hz whose divider\n"
             "    (20000 / rate) is rounded to the nearest integer.  Rates.DISABLED or 0 turns\n"
             "    the feedback off.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `rate` is neither a Rates member nor an int (a float is refused).\n"
             "ValueError\n"
             "    A negative rate, or one above MAX_FEEDBACK_RATE_ALLOWED_HZ (20000 Hz).")
        .signature("(self, rate: Union['KavrelActuatorReal.Rates', int]) -> None");
    // timeout defaults to the shared 1.0.
    cls.def("get_items_blocking",
            [s](nb::handle self, nb::handle items, nb::handle timeout) {
                return get_items_blocking(*s, self, items, timeout);
            },
            arg("items"), arg("timeout") = one)
        .doc("Request specific feedback items and wait for their response.\n\n"
             "Parameters\n"
             "----------\n"
             "items : list of KavrelActuatorReal.VKL_Items\n"
             "    The items to read.\n"
             "timeout : float, optional\n"
             "    Longest wait, in s (default 1.0).\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorReal.VKL_Items, float]\n"
             "    The decoded items of the first answer, or an empty dictionary when none\n"
             "    arrived within `timeout` seconds.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `items` is not exactly a list, or `timeout` is not a real number.")
        .signature("(self, items: List['KavrelActuatorReal.VKL_Items'], timeout: float = 1.0) "
                   "-> Dict['KavrelActuatorReal.VKL_Items', float]");
}

void bind_parameters(ClassBuilder &cls, const StateP &s, nb::handle one) {
    // Values are packed as single-precision floats in batches, so a failure part-way leaves the
    // earlier batches already sent.
    cls.def("set_parameters", [s](nb::handle self, nb::handle parameters) { set_parameters(*s, self, parameters); },
            arg("parameters"))
        .doc("Write actuator parameters.\n\n"
             "Every value is written as a single-precision float, in batches of at most\n"
             "VKL_MAX_PARAMETERS_PER_REQUEST records per message.\n\n"
             "Parameters\n"
             "----------\n"
             "parameters : dict[KavrelActuatorReal.VKL_Parameters, float]\n"
             "    Parameter values, in the parameter's unit (rad, rad/s, N*m).\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `parameters` is not exactly a dict.\n"
             "struct.error, OverflowError\n"
             "    A value cannot be packed as a single-precision float; the batches before\n"
             "    it are already sent.")
        .signature("(self, parameters: Dict['KavrelActuatorReal.VKL_Parameters', float]) -> None");
    // Each batch has its own timeout, so a long list may wait several timeouts in all.
    cls.def("get_parameters",
            [s](nb::handle self, nb::handle parameters, nb::handle timeout) {
                return get_parameters(*s, self, parameters, timeout);
            },
            arg("parameters"), arg("timeout") = one)
        .doc("Read actuator parameters.\n\n"
             "The parameters are requested in batches, each answered within `timeout` seconds.\n\n"
             "Parameters\n"
             "----------\n"
             "parameters : list of KavrelActuatorReal.VKL_Parameters\n"
             "    The parameters to read.\n"
             "timeout : float, optional\n"
             "    Longest wait for each batch, in s (default 1.0).\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorReal.VKL_Parameters, float]\n"
             "    The actuator's parameter map, or an empty dictionary when the first batch\n"
             "    timed out.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `parameters` is not exactly a list, or `timeout` is not a real number.")
        .signature("(self, parameters: List['KavrelActuatorReal.VKL_Parameters'], timeout: float = 1.0) "
                   "-> Dict['KavrelActuatorReal.VKL_Parameters', float]");
    // Uses State.params_all, the full list of VKL_Parameters members.
    cls.def("get_parameters_all", [s](nb::handle self) { return get_parameters_all(*s, self); })
        .doc("Read all known actuator parameters.\n\n"
             "Returns\n"
             "-------\n"
             "dict[KavrelActuatorReal.VKL_Parameters, float]\n"
             "    As ``get_parameters`` gives it for every ``VKL_Parameters`` member.")
        .signature("(self) -> Dict['KavrelActuatorReal.VKL_Parameters', float]");
    // Stores the flag locally and writes it as the CAN high-speed parameter.
    cls.def("set_can_high_speed",
            [s](nb::handle self, nb::handle high_speed) { set_can_high_speed(*s, self, high_speed); },
            arg("high_speed"))
        .doc("Enable or disable CAN BRS/high-speed operation for this actuator.\n\n"
             "Parameters\n"
             "----------\n"
             "high_speed : bool\n"
             "    Taken by its truth value.")
        .signature("(self, high_speed: bool) -> None");
}

void bind_configuration(ClassBuilder &cls, const StateP &s, nb::handle one) {
    // Both performance presets share send_preset and differ only in their action code.
    cls.def("set_torque_performance",
            [s](nb::handle self, nb::handle performance) {
                send_preset(*s, self, s->a_torque_performance, performance);
            },
            arg("performance"))
        .doc("Set the actuator torque-control performance preset.\n\n"
             "Parameters\n"
             "----------\n"
             "performance : KavrelActuatorReal.TorquePerformance")
        .signature("(self, performance: KavrelActuatorReal.TorquePerformance) -> None");
    cls.def("set_speed_performance",
            [s](nb::handle self, nb::handle performance) {
                send_preset(*s, self, s->a_speed_performance, performance);
            },
            arg("performance"))
        .doc("Set the actuator speed-control performance preset.\n\n"
             "Parameters\n"
             "----------\n"
             "performance : KavrelActuatorReal.SpeedPerformance")
        .signature("(self, performance: KavrelActuatorReal.SpeedPerformance) -> None");
    // Saving is a single action byte; no reply is awaited.
    cls.def("save_config", [s](nb::handle self) { send_action(*s, self, s->a_save); })
        .doc("Persist the current actuator configuration to non-volatile memory.")
        .signature("(self) -> None");
    // settle_time defaults to the shared 1.0 s.
    cls.def("restore_factory_parameters",
            [s](nb::handle self, nb::handle settle_time) { restore_factory_parameters(*s, self, settle_time); },
            arg("settle_time") = one)
        .doc("Restore user-writable actuator parameters to firmware factory defaults.\n\n"
             "The command clears the saved configuration values (such as gains, limits, profile\n"
             "settings, CAN speed and direction inversion) but not the factory calibration data of\n"
             "the electrical machine.\n\n"
             "Parameters\n"
             "----------\n"
             "settle_time : float, optional\n"
             "    Seconds to wait after the restore command before returning.  The\n"
             "    actuator may briefly stop answering pings while it applies the restored\n"
             "    configuration.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `settle_time` is not a real number.\n"
             "ValueError\n"
             "    `settle_time` is negative (raised by the wait, after the command was sent).")
        .signature("(self, settle_time: float = 1.0) -> None");
    cls.def("blink", [s](nb::handle self) { send_action(*s, self, s->a_blink); })
        .doc("Blink the actuator LED for physical identification.")
        .signature("(self) -> None");
    // Returns only after the bootloader pause has elapsed.
    cls.def("enter_bootloader", [s](nb::handle self) { enter_bootloader(*s, self); })
        .doc("Request that the actuator enters bootloader mode.")
        .signature("(self) -> None");
}

// The superseded names carry no docstring of their own: each warns with its
// replacement's name when called.
void bind_superseded(ClassBuilder &cls, const StateP &s, nb::handle one) {
    // changeAddress converts its argument, warns, then calls change_address on the instance.
    cls.def("changeAddress",
            [s](nb::handle self, nb::handle new_address) { change_address_alias(*s, self, new_address); },
            arg("new_address"))
        .signature("(self, new_address: int) -> None");
    // In the order the class has always listed them: the name, the name that
    // replaces it, whether it takes a rate (else an item list), whether the call
    // is forwarded, and its signature.
    struct Alias {
        // One row per superseded name: the name, the name that replaces it, whether it takes a
        // rate (else an item list), whether the call is forwarded, and its signature.
        const char *name, *target;
        bool rate, forwards;
        const char *signature;
    };
    const char *items_sig = "(self, items: List['KavrelActuatorReal.VKL_Items']) -> None";
    const char *rate_sig = "(self, rate: KavrelActuatorReal.Rates) -> None";
    // The low-rate names forward nothing: with forwards false they only warn.
    const Alias aliases[] = {
        {"setFeedbackItems", "set_feedback_items", false, true, items_sig},
        {"setFeedbackRate", "set_feedback_rate", true, true,
         "(self, rate: Union['KavrelActuatorReal.Rates', int]) -> None"},
        {"set_high_freq_feedback_items", "set_feedback_items", false, true, items_sig},
        {"setHighFreqFeedbackItems", "set_feedback_items", false, true, items_sig},
        {"set_high_freq_feedback_rate", "set_feedback_rate", true, true, rate_sig},
        {"setHighFreqFeedbackRate", "set_feedback_rate", true, true, rate_sig},
        {"set_low_freq_feedback_items", "get_items_blocking", false, false, items_sig},
        {"setLowFreqFeedbackItems", "get_items_blocking", false, false, items_sig},
        {"set_low_freq_feedback_rate", "get_items_blocking", true, false, rate_sig},
        {"setLowFreqFeedbackRate", "get_items_blocking", true, false, rate_sig},
    };
    for (const Alias &a : aliases) {
        // Each lambda captures its own name pair and forwards flag by value.
        std::string n = a.name, t = a.target;
        bool forwards = a.forwards;
        if (a.rate)
            cls.def(a.name,
                    [s, n, t, forwards](nb::handle self, nb::handle rate) {
                        // Rate aliases warn without checking their argument; a forwarded rate is
                        // checked by set_feedback_rate.
                        warn_superseded(n, t);
                        if (forwards)
                            call_method(self, s->n_set_feedback_rate, rate);
                    },
                    arg("rate"));
        else
            cls.def(a.name,
                    [s, n, t, forwards](nb::handle self, nb::handle items) {
                        // Item aliases check for a list before warning, so a wrong type raises
                        // without a warning.
                        arg_list(items, "items");
                        warn_superseded(n, t);
                        if (forwards)
                            call_method(self, s->n_set_feedback_items, items);
                    },
                    arg("items"));
        // Sets the signature of the method defined just above, the one made in this iteration.
        cls.signature(a.signature);
    }
    // getItemsBlocking also checks that the result is None or a dict.
    cls.def("getItemsBlocking",
            [s](nb::handle self, nb::handle items, nb::handle timeout) {
                return get_items_blocking_alias(*s, self, items, timeout);
            },
            arg("items"), arg("timeout") = one)
        .signature("(self, items: List['KavrelActuatorReal.VKL_Items'], timeout: float = 1.0) "
                   "-> Dict['KavrelActuatorReal.VKL_Items', float]");
    cls.def("reset_encoder_position", [s](nb::handle self) { reset_encoder_position_alias(*s, self); })
        .signature("(self) -> None");
}

void bind_receive(ClassBuilder &cls, const StateP &s) {
    // Static, so it can be called on the class with no actuator.
    cls.def_static("_parse_firmware_version", &parse_firmware_version, arg("firmware_version_uint16"))
        .doc("Text form \"major.minor.patch\" of a packed firmware version.")
        .signature("(firmware_version_uint16: int) -> str");
    // The class's send entry; every command built in real/commands leaves through the function
    // stored in State.send_common_fn.
    cls.def("_send_VKL_common",
            [s](nb::handle self, nb::handle msg, nb::handle high_speed_candidate) {
                return send_common(*s, self, msg, high_speed_candidate);
            },
            arg("msg"), arg("high_speed_candidate") = false)
        .doc("Send one command payload to this actuator's address; returns the transport's result.")
        .signature("(self, msg: list, high_speed_candidate=False) -> bool");
    // Called by the transport for messages addressed to this actuator; the payload list is decoded
    // in real/receive.
    cls.def("_can_callback",
            [s](nb::handle self, nb::handle address, nb::handle data, nb::handle priority) {
                can_callback(*s, self, address, data, priority);
            },
            arg("address"), arg("data"), arg("priority"))
        .doc("Receive callback: decode one message from the device into this actuator's state.")
        .signature("(self, address: int, data: List[Any], priority: int) -> None");
    // Bound under the names Python's mangling gives __parse_parameters and __parse_errors inside
    // class KavrelActuatorReal, so callers that use the private names still find them.
    cls.def("_KavrelActuatorReal__parse_parameters",
            [s](nb::handle self, nb::handle data) { parse_parameters(*s, self, data); }, arg("data"))
        .signature("(self, data: List[int]) -> None");
    cls.def("_KavrelActuatorReal__parse_errors",
            [s](nb::handle self, nb::handle error_value) { parse_errors(*s, self, error_value); },
            arg("error_value"))
        .signature("(self, error_value: int) -> None");
}

nb::dict signature_names(nb::module_ &m) {
    // Lets the signature text "nan" refer to the module's nan object.
    nb::dict names;
    names["nan"] = m.attr("nan");
    return names;
}

void bind_actuator(nb::module_ &m, const StateP &s) {
    State &S = *s;
    // Reads nan from the namespace, so bind_namespace must already have run.
    nb::object nan = m.attr("nan");
    nb::object one = nb::float_(1.0);
    // Only the class docstring is given here; the members get theirs in the bind_* calls below.
    ClassBuilder cls("KavrelActuatorReal", m.attr("__name__"), nullptr,
                     "Control a physical Kavrel actuator through a VKL transport.");
    cls.signature_names(signature_names(m));
    // Each group adds methods to the same ClassBuilder before finish builds the class.
    bind_connection(cls, s, one);
    bind_mode(cls, s);
    bind_setpoints(cls, s, nan);
    bind_internal_setpoints(cls, s, nan);
    bind_feedback(cls, s, one);
    bind_parameters(cls, s, one);
    bind_configuration(cls, s, one);
    bind_superseded(cls, s, one);
    bind_receive(cls, s);
    // The class gets State.base_cls as its only base; real_cls is kept for the scanner's base and
    // for scanner_init's direct __init__ call.
    nb::object real = cls.finish(nb::make_tuple(S.base_cls));
    S.real_cls = real;
    // The class's own `_send_VKL_common`, which `send` runs in place.
    S.send_common_fn = real.attr("__dict__")["_send_VKL_common"];
    // Published last, once the state holds the class and its send function.
    m.attr("KavrelActuatorReal") = real;
}

void bind_scanner(nb::module_ &m, const StateP &s) {
    // The protocol's upper address bound, passed through int(), is both the default end of scan
    // and the number written into its signature.
    long scan_end = nb::cast<long>(builtins().attr("int")(m.attr("VKL_ACTUATOR_ADDRESS_MAX")));
    ClassBuilder scanner("KavrelActuatorScannerReal", m.attr("__name__"), nullptr,
                         "Discover real actuators through a connected CAN adapter.");
    scanner.signature_names(signature_names(m));
    // The scanner's __init__ replaces the actuator's and takes no address.
    scanner
        .def("__init__",
             [s](nb::handle self, nb::handle adapter_handler, nb::handle logger) {
                 scanner_init(*s, self, adapter_handler, logger);
             },
             arg("adapter_handler"), arg("logger") = nb::none())
        .doc("Ping the device at the USB end of the link (address 0) and accept it when it is a\n"
             "CAN adapter.")
        .signature("(self, adapter_handler: Any, logger: Optional[logging.Logger] = None) -> None");
    // The signature text is built at import time, so it shows the numeric default of end.
    std::string scan_sig = "(self, begin: int = 1, end: int = " + std::to_string(scan_end) + ") -> List[int]";
    scanner
        .def("scan", [s](nb::handle self, nb::handle begin, nb::handle end) { return scan(*s, self, begin, end); },
             arg("begin") = 1, arg("end") = scan_end)
        .doc("Ping every address from `begin` to `end` (inclusive) and return those that answered.\n\n"
             "Prints a line for each actuator found; a keyboard interrupt ends the scan with\n"
             "the addresses found so far.  Each silent address costs 0.05 s.\n\n"
             "Parameters\n"
             "----------\n"
             "begin, end : int, optional\n"
             "    First and last address to ping (default 1 to ``VKL_ACTUATOR_ADDRESS_MAX``);\n"
             "    other numbers are converted with int().\n\n"
             "Returns\n"
             "-------\n"
             "list of int\n"
             "    The addresses that answered, in increasing order; empty, with an error\n"
             "    logged, when no CAN adapter answered at construction.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    A bound is not a number.")
        .signature(scan_sig.c_str());
    // Reads the same connected attribute that scanner_init and scan use.
    scanner.def_property_readonly("is_connected", [s](nb::handle self) { return get_attr(self, s->n_connected); })
        .doc("True while a CAN adapter answered at construction.")
        .signature("(self) -> bool");
    // Derives from real_cls, so bind_actuator must run before bind_scanner.
    m.attr("KavrelActuatorScannerReal") = scanner.finish(nb::make_tuple(s->real_cls));
}

} // namespace

VKL_MODULE(kavrel_actuator_real, m) {
    // The shared module setup runs first, before any binding.
    module_init_common();
    m.doc() = "Physical Kavrel actuators over a VKL transport, and the CAN bus scanner.";
    // The namespace is filled before make_state and the classes, since both read names from it.
    bind_namespace(m);
    // A single state object is shared by both classes' bindings.
    StateP s = make_state(m);
    bind_actuator(m, s);
    bind_scanner(m, s);
    // __all__ lists only the two classes, not the names imported into the namespace.
    nb::list all;
    all.append(nb::str("KavrelActuatorReal"));
    all.append(nb::str("KavrelActuatorScannerReal"));
    m.attr("__all__") = all;
}
