// Serial transport to the USB adapter: the module's Python surface.
//
// The operations are named functions grouped as the class groups them; the
// bind_* functions at the end attach each with its signature.  The rest lives
// in usb/: the module state and its table of names in state.*, the class
// facts kept under the guard in class_facts.*, the polling worker (a plain C
// function written against the C API, outside nanobind's call machinery) in
// worker.*, its reader loop in
// reader.* and its dispatch to the receive callbacks in dispatch.*, the frame
// writer in writer.* and its C-level send entry in send_entry.*, the
// connection lock and lifecycle helpers in connection.*, and port discovery
// in discovery.*.  The native road to pyserial's own port (reads, the writer,
// the genuine-port test) is in core/native/serial_native.*.
#include "core/py/pyutil.hpp"
#include "usb/connection.hpp"
#include "usb/discovery.hpp"
#include "usb/dispatch.hpp"
#include "usb/send_entry.hpp"
#include "usb/state.hpp"
#include "usb/worker.hpp"
#include "usb/writer.hpp"

#include <string>

namespace nb = nanobind;
using namespace vkl;
using namespace vkl::usb;

namespace {

constexpr double BOOTLOADER_PAUSE_S = 0.1;
constexpr int ENTER_BOOTLOADER_ACTION = 0xC1;

// ---- VklOverUsb: connection ------------------------------------------------------------

void init_transport(State &S, nb::handle self, nb::handle port, nb::handle connect_on_init, nb::handle logger) {
    bool do_connect = truth(connect_on_init);
    arg_str_or_none(port, "port");
    nb::object sup = builtins().attr(S.n_super)(S.cls, self), serial, threading, made;
    sup.attr(S.n_init)(nb::arg("logger") = logger);
    nb::setattr(self, S.n_port, port);
    serial = module_global(S.g, S.port.n_serial);
    made = serial.attr(S.n_serial_cls)(nb::none(), 115200, nb::arg("interCharTimeout") = 0.1, nb::arg("timeout") = 0.8);
    nb::setattr(self, S.n_ser, made);
    threading = module_global(S.g, S.n_threading);
    made = threading.attr(S.n_event)();
    nb::setattr(self, S.n_polling_thread_event, made);
    nb::setattr(self, S.n_polling_thread, nb::none());
    made = threading.attr(S.n_rlock)();
    nb::setattr(self, S.n_connection_lock, made);
    made = threading.attr(S.n_lock_cls)();
    nb::setattr(self, S.n_port_lock, made);
    if (do_connect)
        self.attr(S.n_connect)(nb::arg("port") = port);
}

nb::object connect(State &S, nb::handle self, nb::handle port) {
    arg_str_or_none(port, "port");
    ConnectionGuard guard(S, self);

    end_previous_worker(S, self);

    nb::object p, ser, other, thread;
    if (!port.is_none() && nb::len(port) > 0)
        nb::setattr(self, S.n_port, port);
    p = nb::getattr(self, S.n_port);
    if (!truth(p)) {
        p = module_global(S.g, S.n_transport_cls).attr(S.n_get_port)();
        nb::setattr(self, S.n_port, p);
    }
    p = nb::getattr(self, S.n_port);
    if (!truth(p))
        return nb::bool_(false);

    ser = nb::getattr(self, S.n_ser);
    // (a closed port's duplicates, which an exclusive opening's lock lives on)
    serial_native::forget_opening(S.port, ser.ptr());
    if (nb::object err = python_error_of(PyExc_Exception, [&] {
            nb::setattr(ser, S.n_port_name, p);
            ser.attr(S.n_open)();
        })) {
        // As Python text: the port's name and the error's text may hold
        // surrogate escapes (a device name os.fsdecode made).
        other = concat_text({nb::str("Couldn't connect to port "), format_text(p), nb::str(": "),
                             steal_or_raise(PyObject_Str(err.ptr()))});
        log(nb::getattr(self, S.n_logger), "error", other);
        return nb::bool_(false);
    }
    ser.attr(S.n_flush_input)();
    ser.attr(S.n_flush_output)();
    other = ser.attr(S.n_in_waiting);
    ser.attr(S.port.n_read)(other);
    other = nb::getattr(self, S.n_polling_thread_event);
    other.attr(S.n_set)();
    other = nb::getattr(self, S.n_worker);
    thread = module_global(S.g, S.n_threading).attr(S.n_thread)(nb::arg("target") = other, nb::arg("daemon") = true);
    nb::setattr(self, S.n_polling_thread, thread);
    thread.attr(S.n_start)();
    S.live.attr(S.n_add)(self);
    return nb::bool_(true);
}

void disconnect(State &S, nb::handle self) {
    ConnectionGuard guard(S, self);
    if (!connected(S, self))
        return;
    nb::object ev = nb::getattr(self, S.n_polling_thread_event), t;
    ev.attr(S.n_clear)();
    t = nb::getattr(self, S.n_polling_thread);
    if (!t.is_none() && truth(t.attr(S.n_is_alive)())) {
        // A receive callback that disconnects runs on the polling thread
        // itself, which ends on its own once the callback returns.
        if (!current_thread(S).is(t)) {
            wake_reader(S, self);
            t.attr(S.n_join)(nb::arg("timeout") = JOIN_TIMEOUT_S);
        }
    }
}

// ---- VklOverUsb: reader ----------------------------------------------------------------

// _process_pkt(address, pkt, priority_bit): the packet's bytes as a list to
// the registered callback, under the transport's lock.
void process_pkt(State &S, nb::handle self, nb::handle address, nb::handle pkt, nb::handle priority_bit) {
    nb::object payload = steal_or_raise(PySequence_List(pkt.ptr()));
    if (dispatch(S, self.ptr(), address.ptr(), payload.ptr(), priority_bit.ptr()) < 0)
        raise_pending();
}

// ---- VklOverUsb: writer ----------------------------------------------------------------

nb::object send_vkl(State &S, nb::handle self, nb::handle address_in, nb::handle data_in, nb::handle priority_in,
                    nb::handle hs_in) {
    ++S.method_sends;
    nb::object address = arg_int(address_in, "address");
    bool priority = truth(priority_in);
    bool hs = truth(hs_in);
    Payload data;
    nb::list list = arg_list(data_in, "data");
    data.list = list;
    TransportLook look(S, self.ptr());
    return nb::bool_(send_frame(S, self, look, address, data, priority, hs));
}

void enter_bootloader(State &S, nb::handle self) {
    ConnectionGuard guard(S, self);
    nb::list payload;
    payload.append(ENTER_BOOTLOADER_ACTION);
    self.attr(S.n_send_vkl)(0, payload);
    module_global(S.g, S.n_time).attr(S.n_sleep)(BOOTLOADER_PAUSE_S);
    self.attr(S.n_close)();
}

void close(State &S, nb::handle self) {
    ConnectionGuard guard(S, self);
    // The base class's close (the instance's own disconnect, then the port's
    // close), made safe against the polling thread, which closes the port as
    // it ends: a thread still ending (its run flag clear: on its own after a
    // serial error or an unplugged adapter, or past disconnect's wait) is
    // given the same time again, and the port is closed under the port lock
    // the thread closes it under, so that it is never closed by two threads
    // at once.
    nb::object disconnect = nb::getattr(self, S.n_disconnect, nb::none()), t, flag, ser;
    if (!disconnect.is_none())
        disconnect();
    t = nb::getattr(self, S.n_polling_thread, nb::none());
    flag = nb::getattr(self, S.n_polling_thread_event, nb::none());
    if (!t.is_none() && !flag.is_none() && !truth(flag.attr(S.n_is_set)()) && truth(t.attr(S.n_is_alive)()) &&
        !current_thread(S).is(t))
        t.attr(S.n_join)(nb::arg("timeout") = JOIN_TIMEOUT_S);
    ser = nb::getattr(self, S.n_ser, nb::none());
    if (!ser.is_none() && close_port(S, self.ptr(), ser.ptr()) < 0)
        raise_pending();
}

// ---- VklOverUsb: discovery (get_ports and get_port: usb/discovery.*) -------------------

nb::object is_connected(State &S, nb::handle self) {
    nb::object ev = nb::getattr(self, S.n_polling_thread_event);
    if (!truth(ev.attr(S.n_is_set)()))
        return nb::bool_(false);
    return nb::getattr(self, S.n_ser).attr(S.port.n_is_open);
}

// ---- VKL_over_USB ---------------------------------------------------------------------------

void deprecated_init(State &S, nb::handle self, nb::handle port, nb::handle connect_on_init, nb::handle logger) {
    bool do_connect = truth(connect_on_init);
    arg_str_or_none(port, "port");
    warn_caller(PyExc_FutureWarning, "VKL_over_USB is deprecated; use VklOverUsb instead.");
    nb::object sup = builtins().attr(S.n_super)(S.deprecated_cls, self);
    sup.attr(S.n_init)(nb::arg("port") = port, nb::arg("connect_on_init") = nb::bool_(do_connect),
                       nb::arg("logger") = logger);
}

// ---- module namespace and state ---------------------------------------------------------------

void bind_namespace(nb::module_ &m) {
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    m.attr("warnings") = nb::module_::import_("warnings");
    m.attr("serial") = nb::module_::import_("serial");
    nb::module_::import_("serial.tools.list_ports");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    import_siblings(m, {{"_vkl", {"VKL"}}, {"_protocol", {"build_usb_address_flags", "parse_usb_address_flags"}}});
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("ADAPTER_USB_VID") = ADAPTER_USB_VID;
    m.attr("ADAPTER_USB_PID_FIRST") = ADAPTER_USB_PID_FIRST;
    m.attr("ADAPTER_USB_PID_LAST") = ADAPTER_USB_PID_LAST;
}

// ---- bindings ---------------------------------------------------------------------------------
// Each member is bound with its docstring and the signature of its Python
// definition (annotations kept as text), so that inspect.signature, help()
// and the generated stubs show the argument types.

// The constructor's text, shared with the deprecated name.
const char *const kInitSignature =
    "(self, port: Optional[str] = None, connect_on_init: bool = True, logger: Optional[logging.Logger] = None) "
    "-> None";

void bind_connection(ClassBuilder &cls, State *S) {
    cls.def("__init__",
            [S](nb::handle self, nb::handle port, nb::handle connect_on_init, nb::handle logger) {
                init_transport(*S, self, port, connect_on_init, logger);
            },
            arg("port") = nb::none(), arg("connect_on_init") = true, arg("logger") = nb::none())
        .doc("Create the transport of one USB serial port and, by default, open it.\n\n"
             "Parameters\n"
             "----------\n"
             "port : str or None, optional\n"
             "    Device name of the serial port (for example ``\"/dev/ttyACM0\"``).  None or\n"
             "    ``\"\"``: the port is found by :meth:`get_port` when connecting.\n"
             "connect_on_init : bool, optional\n"
             "    Call :meth:`connect` at once (default True).  A failed connection leaves a\n"
             "    usable, unconnected transport; only a log line tells.\n"
             "logger : logging.Logger or None, optional\n"
             "    Logger of the transport's errors and warnings; None: the module's logger.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `port` is neither a str (exactly, not a subclass) nor None.\n\n"
             "Examples\n"
             "--------\n"
             ">>> link = VklOverUsb(\"/dev/ttyACM0\")  # doctest: +SKIP")
        .signature(kInitSignature);
    cls.def("connect", [S](nb::handle self, nb::handle port) { return connect(*S, self, port); },
            arg("port") = nb::none())
        .doc("Open the serial port and start the polling thread that reads its frames.\n\n"
             "Any running polling thread is stopped first (:meth:`disconnect`).  The port is\n"
             "opened at 115200 baud; whatever it had buffered is discarded.\n\n"
             "Parameters\n"
             "----------\n"
             "port : str or None, optional\n"
             "    Device name to use from now on.  None or ``\"\"`` keeps the transport's\n"
             "    port, or, when it has none, asks :meth:`get_port` for the one adapter\n"
             "    attached.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True once the port is open and the polling thread runs; False when no port\n"
             "    was found or it could not be opened (logged at error level).\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `port` is neither a str (exactly, not a subclass) nor None.")
        .signature("(self, port: Optional[str] = None) -> bool");
    cls.def("disconnect", [S](nb::handle self) { disconnect(*S, self); })
        .doc("Stop the polling thread; the thread closes the port as it ends.\n\n"
             "Returns at once when the transport is not connected; otherwise waits at most\n"
             "1 s for the thread.  :meth:`connect` may open the port again.")
        .signature("(self) -> None");
}

void bind_reader(ClassBuilder &cls, State *S, nb::handle module_name) {
    // The worker is a C function with the module state bound as its self.
    nb::object capsule = steal_or_raise(PyCapsule_New(S, nullptr, nullptr));
    nb::object fn = steal_or_raise(PyCFunction_NewEx(&worker_def, capsule.ptr(), module_name.ptr()));
    nb::object worker =
        wrap_function(fn, "_polling_thread_worker", cls.qualname() + "._polling_thread_worker", module_name,
                      "Body of the polling thread: read frames until the transport is disconnected, hand\n"
                      "each good one to _process_pkt, then close the port.");
    set_signature(worker, "(self) -> None");
    cls.attr("_polling_thread_worker", worker);
    cls.def("_process_pkt",
            [S](nb::handle self, nb::handle address, nb::handle pkt, nb::handle priority_bit) {
                process_pkt(*S, self, address, pkt, priority_bit);
            },
            arg("address"), arg("pkt"), arg("priority_bit"))
        .doc("Call the receive callback registered for `address` with the payload as a list,\n"
             "holding the transport's lock; a frame for an unknown address is dropped.")
        .signature("(self, address: int, pkt: bytes, priority_bit: int) -> None");
    S->process_pkt_fn = cls.ns()[S->n_process_pkt];
}

void bind_writer(ClassBuilder &cls, State *S) {
    cls.def("send_VKL",
            [S](nb::handle self, nb::handle address, nb::handle data, nb::handle priority, nb::handle hs) {
                return send_vkl(*S, self, address, data, priority, hs);
            },
            arg("address"), arg("data"), arg("priority") = true, arg("can_high_speed") = false)
        .doc("Write one frame carrying a payload to a device address.\n\n"
             "Parameters\n"
             "----------\n"
             "address : int\n"
             "    VKL address of the device, 0 to 0x3FFF (0: the adapter at the USB end of the\n"
             "    link).  Another number is converted with int().\n"
             "data : list of int\n"
             "    The payload bytes, each 0 to 255; the first is the action id.\n"
             "priority : bool, optional\n"
             "    Priority flag of the frame (default True).\n"
             "can_high_speed : bool, optional\n"
             "    Ask the adapter for CAN high speed (bit-rate switching); default False.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when the frame was handed to the port; False, with a log line, for an\n"
             "    address outside the 14-bit field, a payload too long, or a closed port.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `address` is not a number, or `data` is not exactly a list.\n"
             "ValueError, TypeError\n"
             "    An element of `data` is not an int 0 to 255.\n"
             "serial.SerialException\n"
             "    Writing to the port failed.\n\n"
             "Examples\n"
             "--------\n"
             ">>> link.send_VKL(0x10, [65])  # ping the actuator at 0x10  # doctest: +SKIP")
        .signature("(self, address: int, data: list[int], priority: bool = True, can_high_speed: bool = False) "
                   "-> bool");
    S->send_vkl_fn = cls.ns()[S->n_send_vkl];
    cls.def("enter_bootloader", [S](nb::handle self) { enter_bootloader(*S, self); })
        .doc(" To put the CAN adapter itself into bootloader mode ") // its text, exactly
        .signature("(self) -> None");
    cls.def("close", [S](nb::handle self) { close(*S, self); })
        .doc("Release the link and its serial port; a second call is harmless.\n\n"
             "Stops the polling thread (:meth:`disconnect`), then closes the serial port.  A polling\n"
             "thread that is ending on its own (a serial error, an unplugged adapter) closes the\n"
             "port as it ends; it is waited for first (up to 1 s), so the port is never closed\n"
             "by two threads at once.")
        .signature("(self) -> None");
}

void bind_discovery(ClassBuilder &cls, State *S) {
    cls.def_static("get_ports", [S]() { return get_ports(*S); })
        .doc("List the device names of the attached USB-to-CAN adapters.\n\n"
             "Returns\n"
             "-------\n"
             "list of str\n"
             "    The serial ports whose USB vendor id is the adapter's and whose product id\n"
             "    lies in the adapter's range, in the order the system enumerates them; empty\n"
             "    when there are none.")
        .signature("() -> list[str]");
    cls.def_static("get_port", [S]() { return get_port(*S); })
        .doc(" Autodiscover the serial port for VKL over USB \n\n"
             "Returns\n"
             "-------\n"
             "str\n"
             "    The device name of the one adapter attached, or ``\"\"`` when there is none or\n"
             "    more than one (with a warning of the module's logger that lists them).")
        .signature("() -> str");
    cls.def_property_readonly("is_connected", [S](nb::handle self) { return is_connected(*S, self); })
        .doc("True while the polling thread's run flag is set and the serial port is open.")
        .signature("(self) -> bool");
    S->is_connected_prop = cls.ns()[S->n_is_connected];
}

void bind_transport(nb::module_ &m, State *S) {
    nb::object module_name = m.attr("__name__");
    // The class itself carries no docstring (its members do), as documented.
    ClassBuilder cls("VklOverUsb", module_name);
    bind_connection(cls, S);
    bind_reader(cls, S, module_name);
    bind_writer(cls, S);
    bind_discovery(cls, S);
    S->cls = cls.finish(nb::make_tuple(m.attr("VKL")));
    m.attr("VklOverUsb") = S->cls;
}

void bind_deprecated(nb::module_ &m, State *S) {
    ClassBuilder dep("VKL_over_USB", m.attr("__name__"), nullptr,
                     "Deprecated compatibility name for :class:`VklOverUsb`.");
    dep.def("__init__",
            [S](nb::handle self, nb::handle port, nb::handle connect_on_init, nb::handle logger) {
                deprecated_init(*S, self, port, connect_on_init, logger);
            },
            arg("port") = nb::none(), arg("connect_on_init") = true, arg("logger") = nb::none())
        .doc("Create the transport as :class:`VklOverUsb` does, after a FutureWarning.\n\n"
             "Raises\n"
             "------\n"
             "TypeError\n"
             "    `port` is neither a str (exactly, not a subclass) nor None.")
        .signature(kInitSignature);
    S->deprecated_cls = dep.finish(nb::make_tuple(S->cls));
    m.attr("VKL_over_USB") = S->deprecated_cls;
}

void bind_exit_hook(State *S) {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([S]() { stop_all_at_exit(*S); }));
}

} // namespace

VKL_MODULE(vkl_over_usb, m) {
    module_init_common();
    bind_namespace(m);
    State *S = &make_state(m);
    m.def("_road_counts",
          [S]() {
              nb::dict d = serial_native::road_counts(S->port);
              d["entry_sends"] = S->entry_sends;
              d["method_sends"] = S->method_sends;
              return d;
          },
          "Internal: frames written, reads made and sends taken on each road since the module was loaded.");
    bind_transport(m, S);
    bind_deprecated(m, S);
    bind_exit_hook(S);
    publish_send_entry(*S);
}
