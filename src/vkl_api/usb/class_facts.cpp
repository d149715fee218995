#include "usb/class_facts.hpp"

#include "usb/state.hpp"

namespace vkl::usb {

// What the class `t` holds of the names in Facts, learnt again only when it
// changed since, or when another class is asked about.
namespace {

Facts learn_facts(State &S, PyTypeObject *t) {
    auto holds = [&](nb::handle name, nb::handle expected) {
        return expected.is_valid() && seen::class_finds(t, name.ptr(), expected.ptr());
    };
    Facts f;
    f.send_own = holds(S.n_send_vkl, S.send_vkl_fn);
    f.id_own = holds(S.n_check_id, S.check_id_sm);
    f.payload_own = holds(S.n_check_payload, S.check_payload_sm);
    PyObject *mp = seen::class_lookup(t, S.n_max_payload.ptr());
    f.max_payload_plain = !mp || !Py_TYPE(mp)->tp_descr_get;
    Py_XDECREF(mp);
    PyObject *ser = seen::class_lookup(t, S.n_ser.ptr());
    f.ser_plain = !ser || !Py_TYPE(ser)->tp_descr_set;
    Py_XDECREF(ser);
    auto byte = [&](nb::handle name) {
        PyObject *v = seen::class_lookup(t, name.ptr());
        int b = -1;
        if (v && PyLong_CheckExact(v)) {
            int overflow = 0;
            long x = PyLong_AsLongAndOverflow(v, &overflow);
            if (!overflow && x >= 0 && x <= 255)
                b = (int) x;
        }
        Py_XDECREF(v);
        return b;
    };
    f.start = byte(S.n_start_byte);
    f.trailer = byte(S.n_crc_magic);
    return f;
}

} // namespace

Facts class_facts(State &S, PyTypeObject *t) { return S.facts.of((PyObject *) t, [&] { return learn_facts(S, t); }); }

// Whether the dictionary holds none of the names is answered without a
// lookup while the last transport's dictionary is as it was when found to.
void TransportLook::renew() {
    State &S = S_;
    PyObject *self = self_;
    PyTypeObject *t = Py_TYPE(self);
    facts = class_facts(S, t);
    generic = t->tp_getattro == PyObject_GenericGetAttr;
    dict = nb::steal(instance_dict(self));
    none = false;
    ser = nb::object();
    PyObject *d = dict.ptr();
    if (!d)
        return;
    const DictFacts &v = S.dict_view.of_instance_dict(self, d, [&] {
        DictFacts f;
        f.none = true;
        for (nb::handle n : {S.n_send_vkl, S.n_check_id, S.n_check_payload, S.n_start_byte, S.n_crc_magic})
            f.none = f.none && !dict_get(d, n.ptr());
        f.ser = nb::borrow(dict_get(d, S.n_ser.ptr()));
        return f;
    });
    none = v.none;
    if (generic && facts.ser_plain)
        ser = v.ser;
}

bool TransportLook::from_class(PyObject *name) const {
    return generic && dict.is_valid() && (none || !dict_get(dict.ptr(), name));
}

// Does the namespace `d` hold `orig` under `name`?  Answered from `e` while
// `d` is as it was when last read.
bool namespace_holds(NamespaceEntry &e, PyObject *d, PyObject *name, nb::handle orig) {
    return e.of(d, [&] { return orig.is_valid() && dict_get(d, name) == orig.ptr(); });
}

} // namespace vkl::usb
