#include "usb/reader.hpp"

#include "core/plain/frame.hpp"
#include "core/plain/protocol.hpp"
#include "usb/dispatch.hpp"

#include <iterator>

namespace vkl::usb {

// A module name as a function of this module reads it at call time: a new
// reference, or null with NameError (or a lookup error) set.
PyObject *worker_global(State &S, PyObject *name) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(S.g.ptr(), name, &v) < 0)
        return nullptr;
    if (!v) {
        if (PyObject *b = PyEval_GetBuiltins()) {
            if (PyDict_GetItemRef(b, name, &v) < 0)
                return nullptr;
        }
    }
    if (!v)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

namespace {

int attr_long(PyObject *obj, PyObject *name, long *out) {
    nb::object v = nb::steal(PyObject_GetAttr(obj, name));
    if (!v)
        return -1;
    long x = PyLong_AsLong(v.ptr());
    if (x == -1 && PyErr_Occurred())
        return -1;
    *out = x;
    return 0;
}


// (address, priority_bit) from the flag word, natively when the module's
// parser (read at call time by the caller) is the protocol's own; otherwise
// through it, unpacked into three.
int parse_flags(State &S, PyObject *parser, uint32_t word, nb::object &address, nb::object &priority) {
    if (parser == S.parse_orig.ptr()) {
        frame::FlagWord f = frame::parse_flags(word);
        address = nb::steal(PyLong_FromUnsignedLong(f.address));
        priority = nb::steal(PyLong_FromLong(f.priority));
        return address && priority ? 0 : -1;
    }
    nb::object w = nb::steal(PyLong_FromUnsignedLong(word));
    if (!w)
        return -1;
    nb::object res = nb::steal(PyObject_CallOneArg(parser, w.ptr()));
    if (!res)
        return -1;
    nb::object it = nb::steal(PyObject_GetIter(res.ptr()));
    if (!it)
        return -1;
    nb::object items[3];
    for (size_t i = 0; i < std::size(items); ++i) {
        items[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                             (int) std::size(items), (int) i);
            return -1;
        }
    }
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", (int) std::size(items));
        return -1;
    }
    if (PyErr_Occurred())
        return -1;
    address = items[0];
    priority = items[1];
    return 0;
}

// Is self._process_pkt our own method (not replaced by a subclass or the instance)?
int process_pkt_is_ours(State &S, PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    PyObject *name = S.n_process_pkt.ptr();
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        // Plain attribute lookup: ours when the instance holds no such name
        // and the class finds our function.
        PyObject *d = instance_dict(self);
        bool shadowed = d && dict_get(d, name);
        Py_XDECREF(d);
        if (shadowed)
            return 0;
        nb::object f = nb::steal(PyObject_GetAttr((PyObject *) t, name));
        if (!f)
            return -1;
        if (f.ptr() == S.process_pkt_fn.ptr())
            return 1;
    }
    nb::object m = nb::steal(PyObject_GetAttr(self, name));
    if (!m)
        return -1;
    return PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == S.process_pkt_fn.ptr() &&
           PyMethod_GET_SELF(m.ptr()) == self;
}

// Is self._MAX_PAYLOAD_SIZE read without running Python code: plain
// attribute lookup, the name no descriptor on the class?
bool max_payload_plain(State &S, PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    return t->tp_getattro == PyObject_GenericGetAttr && class_facts(S, t).max_payload_plain;
}

} // namespace

// One pass of the reader.  Returns 0 (pass done), or -1 with an exception set.
int read_pass(State &S, PyObject *self, bool &in_sync, serial_native::PortReader &rd, std::string &header,
              std::string &body) {
    rd.python_may_have_run(); // the last pass dispatched, logged or looked attributes up
    nb::object ser = nb::steal(PyObject_GetAttr(self, S.n_ser.ptr()));
    if (!ser)
        return -1;
    long hl, start, max_payload, crc;
    if (attr_long(self, S.n_header_length.ptr(), &hl) < 0)
        return -1;
    if (attr_long(self, S.n_start_byte.ptr(), &start) < 0)
        return -1;

    header.clear();
    if (in_sync) {
        if (rd.read(ser.ptr(), hl < 0 ? 0 : (size_t) hl, header) < 0)
            return -1;
    } else {
        if (rd.read(ser.ptr(), 1, header) < 0)
            return -1;
        if (header.empty() || (uint8_t) header[0] != start)
            return 0;
        if (rd.read(ser.ptr(), hl - 1 < 0 ? 0 : (size_t) (hl - 1), header) < 0)
            return -1;
        in_sync = true;
    }
    const uint8_t *h = (const uint8_t *) header.data();
    if ((long) header.size() != hl || hl < (long) proto::HEADER_LENGTH || h[0] != start) {
        in_sync = false;
        return 0;
    }
    uint32_t word = frame::read_le16(h + 1);
    nb::object address, priority;
    nb::object parser = nb::steal(worker_global(S, S.n_parse_flags.ptr()));
    if (!parser)
        return -1;
    if (parser.ptr() != S.parse_orig.ptr() || !max_payload_plain(S, self))
        rd.python_may_have_run();
    if (parse_flags(S, parser.ptr(), word, address, priority) < 0)
        return -1;
    long frame_len = h[3];
    if (attr_long(self, S.n_max_payload.ptr(), &max_payload) < 0)
        return -1;
    if (frame_len > max_payload) {
        in_sync = false;
        return 0;
    }
    body.clear();
    if (rd.read(ser.ptr(), (size_t) frame_len + 1, body) < 0)
        return -1;
    if ((long) body.size() < frame_len + 1) {
        in_sync = false;
        return 0;
    }
    if (attr_long(self, S.n_crc_magic.ptr(), &crc) < 0)
        return -1;
    const uint8_t *p = (const uint8_t *) body.data();
    Py_ssize_t n = (Py_ssize_t) body.size() - 1;
    if (p[n] != crc) {
        in_sync = false;
        return 0;
    }
    int ours = process_pkt_is_ours(S, self);
    if (ours < 0)
        return -1;
    if (ours) {
        nb::object payload = nb::steal(list_from_bytes(p, n));
        if (!payload)
            return -1;
        return dispatch(S, self, address.ptr(), payload.ptr(), priority.ptr());
    }
    nb::object pkt = nb::steal(PyBytes_FromStringAndSize((const char *) p, n));
    if (!pkt)
        return -1;
    PyObject *args[4] = {self, address.ptr(), pkt.ptr(), priority.ptr()};
    nb::object r = nb::steal(PyObject_VectorcallMethod(S.n_process_pkt.ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return r ? 0 : -1;
}

} // namespace vkl::usb
