#include "usb/send_entry.hpp"

#include "usb/writer.hpp"

#include "core/py/entry.hpp"

namespace vkl::usb {

namespace {

// The physical actuator hands its commands to the transport here (see
// core/native/send_entry.hpp).  Taken only when `transport.send_VKL` is this class's
// own method and its arguments pass the argument rules without running any
// code (an exact int address, a bool flag, an exact list if one is given):
// then what follows is send_VKL's own body, which looks up the checks, the
// module's names and the port through the instance as the call would.

int send_entry(void *ctx, PyObject *transport, PyObject *address, PyObject *list, const uint8_t *bytes, size_t n,
               PyObject *can_high_speed, PyObject **result) {
    State &S = *(State *) ctx;
    if (!PyLong_CheckExact(address) || !PyBool_Check(can_high_speed) || (list && !PyList_CheckExact(list)) ||
        (PyObject *) Py_TYPE(transport) != S.cls.ptr())
        return 0;
    // Is transport.send_VKL the class's own method?  Decided without
    // running any code: the class is exactly VklOverUsb and holds ours,
    // and the instance holds nothing under the name.
    TransportLook look(S, transport);
    if (!look.facts.send_own || !look.from_class(S.n_send_vkl.ptr()))
        return 0;
    ++S.entry_sends;
    Payload data;
    if (list) {
        data.list = list;
    } else {
        data.bytes = bytes;
        data.n = n;
    }
    bool sent = send_frame(S, transport, look, address, data, true, can_high_speed == Py_True);
    *result = Py_NewRef(sent ? Py_True : Py_False);
    return 1;
}

} // namespace

// Publish the entry in the interpreter's dictionary (a later import of the
// module under another name takes the key over; an entry serves its own class).
void publish_send_entry(State &S) {
    // (The caller is another extension: no C++ exception may reach it.)
    S.entry = SendEntry{kSendEntryVersion, entry<send_entry>, &S};
    nb::object capsule = steal_or_raise(PyCapsule_New(&S.entry, kSendEntryKey, nullptr));
    PyObject *interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp)
        raise(PyExc_RuntimeError, "no interpreter dictionary");
    if (PyDict_SetItemString(interp, kSendEntryKey, capsule.ptr()) < 0)
        raise_pending();
}

} // namespace vkl::usb
