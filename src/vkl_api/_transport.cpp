// Transport base class: logger, per-address receive callbacks and their lock.
#include "core/py/pyutil.hpp"

#include <memory>

namespace nb = nanobind;
using namespace vkl;

namespace {

// Module state: the namespace the methods read at call time.
struct State {
    // The module's own __dict__, borrowed. Methods look names such as "logger" up in it at call
    // time, so replacing a module global affects later calls.
    nb::dict g;
};
using StateP = std::shared_ptr<State>;

// ---- VklTransport -----------------------------------------------------------------
void init(State &S, nb::handle self, nb::handle logger) {
    // A None logger means the module's "logger" global, read at construction time. Reassigning the
    // module's logger therefore changes only transports created afterwards.
    nb::object lg = logger.is_none() ? module_global(S.g, "logger") : nb::borrow(logger);
    nb::setattr(self, "logger", lg);
    // Each instance gets its own empty dict, so transports never share callbacks.
    nb::setattr(self, "callbacks", nb::dict());
    // Re-entrant: a receive callback runs with the lock held and may call
    // back into the transport on the same thread.
    nb::setattr(self, "lock", nb::module_::import_("threading").attr("RLock")());
}

// PyObject_SetItem works on whatever mapping `callbacks` holds. Setting an address that already
// has a callback replaces it.
void set_callback(nb::handle self, nb::handle address, nb::handle callback) {
    nb::object callbacks = nb::getattr(self, "callbacks");
    if (PyObject_SetItem(callbacks.ptr(), address.ptr(), callback.ptr()) < 0)
        raise_pending();
}

void remove_callback(nb::handle self, nb::handle address) {
    nb::object callbacks = nb::getattr(self, "callbacks");
    // For a dict, pop with a None default removes the entry and ignores an absent address. Other
    // containers are tested for membership first, so deleting an absent key never raises KeyError.
    if (PyDict_Check(callbacks.ptr())) {
        steal_or_raise(PyObject_CallMethod(callbacks.ptr(), "pop", "OO", address.ptr(), Py_None));
    } else if (PySequence_Contains(callbacks.ptr(), address.ptr()) == 1) {
        if (PyObject_DelItem(callbacks.ptr(), address.ptr()) < 0)
            raise_pending();
    }
}

void close(nb::handle self) {
    // End the link through the subclass's own disconnect, then make sure
    // its port is closed.  Both steps are harmless when repeated.
    nb::object disconnect = nb::getattr(self, "disconnect", nb::none()), ser;
    if (!disconnect.is_none())
        disconnect();
    ser = nb::getattr(self, "_ser", nb::none());
    if (!ser.is_none())
        ser.attr("close")();
}

// ---- bindings -------------------------------------------------------------------------
void bind_namespace(nb::module_ &m) {
    nb::object logging = nb::module_::import_("logging");
    nb::object threading = nb::module_::import_("threading");
    m.attr("logging") = logging;
    m.attr("threading") = threading;
    // The logger is named after the module, so the logging configuration can address this module's
    // transports by name.
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
}

void bind_transport(nb::module_ &m, const StateP &s) {
    ClassBuilder cls("VklTransport", m.attr("__name__"), nullptr,
                     "Base of every VKL transport: a logger, the receive callbacks keyed by address, "
                     "and the re-entrant lock held while a callback runs.");
    // The lambda captures the shared state by shared_ptr, which keeps the module namespace alive
    // for as long as the class method exists.
    cls.def("__init__", [s](nb::handle self, nb::handle logger) { init(*s, self, logger); },
            arg("logger") = nb::none())
        .doc("Set up the logger, an empty table of receive callbacks and the lock.\n\n"
             "Parameters\n"
             "----------\n"
             "logger : logging.Logger or None, optional\n"
             "    Logger of the transport; None: the module's logger.")
        .signature("(self, logger: Optional[logging.Logger] = None) -> None");
    cls.def("set_callback", &set_callback, arg("address"), arg("callback"))
        .doc("Register the receive callback for an address.\n\n"
             "Parameters\n"
             "----------\n"
             "address : int\n"
             "    VKL address of the device whose messages the callback receives.\n"
             "callback : callable\n"
             "    Called as ``callback(address, payload, priority_bit)`` on the polling thread,\n"
             "    with the transport's lock held; replaces an earlier callback of the address.")
        .signature("(self, address: int, callback: Callable[[int, list[int], int], object]) -> None");
    cls.def("remove_callback", &remove_callback, arg("address"))
        .doc("Remove the receive callback of an address; an absent address is ignored.\n\n"
             "Parameters\n"
             "----------\n"
             "address : int\n"
             "    VKL address whose callback is removed.")
        .signature("(self, address: int) -> None");
    cls.def("close", &close)
        .doc("Release the link and its serial port; a second call is harmless.\n\n"
             "Calls the transport's ``disconnect`` when it has one, then closes its serial\n"
             "port ``_ser`` when it has one.")
        .signature("(self) -> None");
    // The class only becomes usable once finish() has built it; it is then published as
    // VklTransport and listed in __all__.
    m.attr("VklTransport") = cls.finish();
    m.attr("__all__") = nb::make_tuple("VklTransport");
}

} // namespace

VKL_MODULE(_transport, m) {
    module_init_common();
    m.doc() = "Transport base class shared by every VKL link.";
    auto s = std::make_shared<State>();
    // The namespace is stored before anything is bound, because the __init__ lambda reads it
    // through the state.
    s->g = nb::borrow<nb::dict>(m.attr("__dict__"));
    bind_namespace(m);
    bind_transport(m, s);
}
