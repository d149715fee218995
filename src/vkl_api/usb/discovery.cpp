/*
 * Lists the serial ports that carry the adapter's USB identity and picks one of them. get_ports
 * returns the device names of ports whose vendor id equals the module's and whose product id lies
 * in its inclusive range. get_port goes through the transport class's get_ports and takes the port
 * only when exactly one is found.
 */
#include "usb/discovery.hpp"

namespace vkl::usb {

nb::list get_ports(State &S) {
    nb::object comports =
        module_global(S.g, S.port.n_serial).attr(S.n_tools).attr(S.n_list_ports).attr(S.n_comports);
    // The identity is read from the module's globals at call time.
    nb::object vid_ref = module_global(S.g, "ADAPTER_USB_VID");
    nb::object lo = module_global(S.g, "ADAPTER_USB_PID_FIRST");
    nb::object hi = module_global(S.g, "ADAPTER_USB_PID_LAST");
    nb::list out;
    for (nb::handle p : comports()) {
        nb::object vid = p.attr(S.n_vid);
        // A port with no vendor id reported (None or zero) is skipped before any comparison.
        if (!truth(vid) || !vid.equal(vid_ref))
            continue;
        nb::object pid = p.attr(S.n_pid);
        if (!truth(pid))
            continue;
        // Python comparisons keep both bounds inclusive, so the last product id passes; a failed
        // comparison raises.
        int a = PyObject_RichCompareBool(lo.ptr(), pid.ptr(), Py_LE);
        if (a < 0)
            raise_pending();
        if (!a)
            continue;
        int b = PyObject_RichCompareBool(pid.ptr(), hi.ptr(), Py_LE);
        if (b < 0)
            raise_pending();
        if (!b)
            continue;
        out.append(p.attr(S.n_device));
    }
    return out;
}

nb::object get_port(State &S) {
    nb::object ports = module_global(S.g, S.n_transport_cls).attr(S.n_get_ports)();
    size_t n = nb::len(ports);
    if (n == 1)
        return nb::object(ports[0]);
    nb::object logger = module_global(S.g, S.n_logger);
    if (n == 0)
        log(logger, "warning", "No serial ports found");
    else
        log(logger, "warning",
            concat_text({nb::str("Found multiple serial ports. Manually select one. Available ports: "),
                         steal_or_raise(PyObject_Str(ports.ptr()))}));
    // With none or several ports, the warning is logged and an empty str is returned.
    return nb::str("");
}

} // namespace vkl::usb
