#include "real/send_entry.hpp"

#include "real/lists.hpp"

namespace vkl::real {

const SendEntry *send_entry(State &S) {
    if (S.send_entry)
        return S.send_entry;
    PyObject *interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *cap = interp ? dict_get(interp, S.send_entry_key.ptr()) : nullptr;
    if (!cap || !PyCapsule_IsValid(cap, kSendEntryKey))
        return nullptr;
    auto *e = (const SendEntry *) PyCapsule_GetPointer(cap, kSendEntryKey);
    if (e && e->version == kSendEntryVersion)
        S.send_entry = e;
    return S.send_entry;
}

// The body of `_send_VKL_common`: adapter.send_VKL(address, payload,
// can_high_speed=flag).  The payload is the list `list`, or else the `n`
// bytes at `bytes`, of which a list is made only for the Python call.  A
// serial transport whose send_VKL is its own takes the call through its C
// entry, which runs that method's body without the dispatch (it declines any
// other transport, and then the call is made).
nb::object send_payload(State &S, nb::handle self, nb::handle list, const uint8_t *bytes, size_t n,
                        nb::handle high_speed_candidate) {
    nb::object can_high_speed, adapter, address, made;
    nb::handle flag;
    can_high_speed = get_attr(self, S.n_can_high_speed);
    flag = truth(can_high_speed) ? high_speed_candidate : nb::handle(can_high_speed);
    adapter = get_attr(self, S.n_adapter);
    address = get_attr(self, S.n_address);
    if (const SendEntry *e = send_entry(S)) {
        PyObject *result = nullptr;
        int r = e->send(e->ctx, adapter.ptr(), address.ptr(), list.ptr(), bytes, n, flag.ptr(), &result);
        if (r < 0)
            raise_pending();
        if (r > 0)
            return nb::steal(result);
    }
    if (!list.is_valid()) {
        made = byte_list(bytes, n);
        list = made;
    }
    PyObject *args[] = {adapter.ptr(), address.ptr(), list.ptr(), flag.ptr()};
    return steal_or_raise(PyObject_VectorcallMethod(S.n_send_vkl.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    S.kw_can_high_speed.ptr()));
}

} // namespace vkl::real
