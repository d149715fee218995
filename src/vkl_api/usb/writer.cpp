#include "usb/writer.hpp"

#include "core/plain/frame.hpp"
#include "core/plain/protocol.hpp"

#include <cstring>
#include <iterator>
#include <string>

namespace vkl::usb {

using serial_native::Genuine;

namespace {

uint8_t byte_value(nb::handle v) {
    Py_ssize_t x = PyNumber_AsSsize_t(v.ptr(), nullptr);
    if (x == -1 && PyErr_Occurred())
        raise_pending();
    if (x < 0 || x > 255)
        raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    return (uint8_t) x;
}

// Does self.<check> reach VKL's own static method (`own`: the class holds
// it), nothing on the instance shadowing it, and does the VKL module still
// hold `fn_orig` under `fn`?  While it does, the check is the protocol's
// range test done here, without two rounds of argument dispatch per frame;
// anything else (or a failure along the way) takes the call.
bool own_check(State &S, const TransportLook &look, bool own, PyObject *check, NamespaceEntry &ns, PyObject *fn,
               nb::handle fn_orig) {
    return own && look.from_class(check) && namespace_holds(ns, S.vkl_dict.ptr(), fn, fn_orig);
}

// The address a send is given, its value read once where it is a plain int
// (whose conversion runs no code and fails only by overflow).
struct Address {
    explicit Address(nb::handle a) : obj(a), plain(PyLong_CheckExact(a.ptr())) {
        int overflow = 0;
        long long x = plain ? PyLong_AsLongLongAndOverflow(a.ptr(), &overflow) : -1;
        valid = plain && !overflow && proto::valid_vkl_address(x);
        value = valid ? (uint32_t) x : 0;
    }
    nb::handle obj;
    bool plain;  // an exact int
    bool valid;  // plain, and a VKL address
    uint32_t value = 0;
};

// self.check_vkl_id_range(address) and self.check_vkl_payload_size(data), by
// their truth.
bool id_in_range(State &S, nb::handle self, TransportLook &look, const Address &address) {
    if (address.plain && own_check(S, look, look.facts.id_own, S.n_check_id.ptr(), S.valid_address_ns,
                                   S.n_valid_address.ptr(), S.valid_address_orig))
        return address.valid;
    return look.after_python([&] { return truth(call_method(self, S.n_check_id, address.obj)); });
}

bool payload_fits(State &S, nb::handle self, TransportLook &look, Payload &data) {
    if ((!data.list.is_valid() || PyList_CheckExact(data.list.ptr())) &&
        own_check(S, look, look.facts.payload_own, S.n_check_payload.ptr(), S.valid_payload_ns,
                  S.n_valid_payload.ptr(), S.valid_payload_orig))
        return data.size() <= (size_t) proto::MAX_PAYLOAD_SIZE;
    return look.after_python([&] { return truth(call_method(self, S.n_check_payload, data.as_list())); });
}

// The address-and-flags word from the module's builder: its result when a
// plain int in range, else packed by struct as "<H" (which raises its own
// error).
uint16_t built_flag_word(State &S, nb::handle builder, nb::handle address, bool priority, bool hs) {
    nb::object w =
        builder(address, nb::arg("priority") = nb::bool_(priority), nb::arg("can_high_speed") = nb::bool_(hs));
    if (PyLong_CheckExact(w.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(w.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred())
            raise_pending();
        if (!overflow && x >= 0 && x <= 0xFFFF)
            return (uint16_t) x;
    }
    nb::object packed = module_global(S.g, S.n_struct).attr(S.n_pack)("<H", w);
    // struct is read from the module at call time: what it gave is checked
    // to be bytes (the interpreter's TypeError otherwise) before it is read.
    const char *pb = PyBytes_AsString(packed.ptr());
    if (!pb)
        raise_pending();
    return frame::read_le16((const uint8_t *) pb);
}

// The address-and-flags word, packed as "<H": natively while the module's
// builder is the protocol's own and accepts the address, else through the
// builder (`look` then taken again).
uint16_t flag_word(State &S, nb::handle self, TransportLook &look, const Address &address, bool priority, bool hs) {
    bool own = namespace_holds(S.build_ns, S.g.ptr(), S.n_build_flags.ptr(), S.build_orig);
    // Natively only where the protocol's builder accepts the address; any
    // other value goes to the builder itself, which raises its own error.
    if (own && address.valid)
        return (uint16_t) frame::build_flags(address.value, priority, hs);
    nb::object builder = own ? nb::borrow(S.build_orig) : module_global(S.g, S.n_build_flags);
    return look.after_python([&] { return built_flag_word(S, builder, address.obj, priority, hs); });
}

// The payload's bytes: plain small ints directly, anything else through the
// interpreter's own conversion (and its errors).  Returns the count.
size_t payload_bytes(nb::handle data, uint8_t (&out)[kMaxLengthBytePayload]) {
    Py_ssize_t n = PyList_GET_SIZE(data.ptr());
    if (n > (Py_ssize_t) std::size(out))
        raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
        PyObject *v = PyList_GET_ITEM(data.ptr(), i);
        long x = PyLong_CheckExact(v) ? PyLong_AsLong(v) : -1;
        if (x < 0 || x > 255) {
            PyErr_Clear();
            plain = false;
        } else {
            out[i] = (uint8_t) x;
        }
    }
    if (plain)
        return (size_t) n;
    nb::object pbytes = steal_or_raise(PyBytes_FromObject(data.ptr()));
    n = PyBytes_GET_SIZE(pbytes.ptr());
    if (n > (Py_ssize_t) std::size(out))
        raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    std::memcpy(out, PyBytes_AS_STRING(pbytes.ptr()), (size_t) n);
    return (size_t) n;
}

// The frame to the port, in its turn: natively on a genuine open port, else
// through the port's own write while it is open.  False (logged) when it is
// not.
bool write_frame(State &S, nb::handle self, const TransportLook &look, const uint8_t *fb, size_t flen) {
    // (the look, which this call does not renew, owns the port object it found)
    nb::object fetched;
    nb::handle ser = look.ser.is_valid() ? look.ser : (fetched = nb::getattr(self, S.n_ser));
    serial_native::FrameTurn turn(S.port, ser.ptr());
    if (turn.take() < 0)
        raise_pending();
    if (turn.native()) {
        if (turn.write_native(fb, flen) < 0)
            raise_pending();
        return true;
    }
    if (turn.genuine() != Genuine::Closed) {
        nb::object frame_obj;
        if (truth(ser.attr(S.port.n_is_open))) {
            frame_obj = steal_or_raise(PyBytes_FromStringAndSize((const char *) fb, (Py_ssize_t) flen));
            // The port's own write may wait without the interpreter: at
            // interpreter exit the thread ends in it (see ends_here_at_exit).
            ++S.port.roads.port_writes;
            ends_here_at_exit([&] { ser.attr(S.port.n_write)(frame_obj); });
            return true;
        }
    }
    log(nb::getattr(self, S.n_logger), "warning", "Serial port not connected");
    return false;
}

// self.<name> as a frame byte: the class's plain value where the instance
// holds nothing under the name, else the attribute read and converted.
uint8_t frame_byte(State &S, nb::handle self, TransportLook &look, int Facts::*plain, nb::handle name) {
    int b = look.facts.*plain;
    if (b >= 0 && look.from_class(name.ptr()))
        return (uint8_t) b;
    return look.after_python([&] { return byte_value(nb::getattr(self, name)); });
}

} // namespace

// The body of send_VKL once its arguments are taken: `address` passed the
// int rule, the flags are plain booleans.
bool send_frame(State &S, nb::handle self, TransportLook &look, nb::handle address, Payload &data, bool priority,
                bool hs) {
    const Address addr(address);
    if (!id_in_range(S, self, look, addr)) {
        log(nb::getattr(self, S.n_logger), "error", "Invalid VKL ID: " + py_str(address));
        return false;
    }
    if (!payload_fits(S, self, look, data)) {
        log(nb::getattr(self, S.n_logger), "warning",
            "Invalid payload length for address " + py_str(address) + " - len " + std::to_string(data.size()));
        return false;
    }
    uint16_t word = flag_word(S, self, look, addr, priority, hs);
    uint8_t start = frame_byte(S, self, look, &Facts::start, S.n_start_byte);
    uint8_t payload[kMaxLengthBytePayload];
    size_t n;
    if (data.list.is_valid()) {
        // A list a check has seen is read after the checks, as they left it
        // (its items' conversion may run code).
        n = look.after_python([&] { return payload_bytes(data.list, payload); });
    } else {
        if (data.n > std::size(payload))
            raise(PyExc_ValueError, "bytes must be in range(0, 256)");
        n = data.n;
        std::memcpy(payload, data.bytes, n);
    }
    uint8_t trailer = frame_byte(S, self, look, &Facts::trailer, S.n_crc_magic);
    uint8_t fb[kMaxLengthBytePayload + frame::OVERHEAD];
    size_t flen = frame::encode(fb, start, word, payload, n, trailer);
    return write_frame(S, self, look, fb, flen);
}

} // namespace vkl::usb
