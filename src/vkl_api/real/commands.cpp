/*
 * Turns an actuator operation's arguments into a byte payload and hands it to the instance's
 * `_send_VKL_common`. Each send takes an ActuatorLook, built from per-class facts cached in S and
 * the instance dictionary. The look decides whether that attribute would resolve to this module's
 * own send_common_fn bound to the same instance; only then does send_payload run in place, and
 * otherwise the found object is called with a list. Float and unsigned values are packed with the
 * error types and messages struct.pack uses, and a fresh look is taken after any step that can run
 * Python code, such as a mode change.
 */
#include "real/commands.hpp"

#include "real/lists.hpp"
#include "real/send_entry.hpp"

#include <string>

namespace vkl::real {

// The cached entry is recomputed only when S.command_facts.of finds it stale; generic records that
// the type keeps the default attribute lookup, so the instance dictionary and the class alone
// decide what an attribute resolves to.
CommandFacts command_facts(State &S, PyTypeObject *t) {
    return S.command_facts.of((PyObject *) t, [&] {
        CommandFacts f;
        f.generic = t->tp_getattro == PyObject_GenericGetAttr;
        f.send_own = seen::class_finds(t, S.n_send_common.ptr(), S.send_common_fn.ptr());
        return f;
    });
}

ActuatorLook::ActuatorLook(State &S, nb::handle self)
    : facts(command_facts(S, Py_TYPE(self.ptr()))), dict(nb::steal(instance_dict(self))) {}

nb::object send_common(State &S, nb::handle self, nb::handle msg, nb::handle high_speed_candidate) {
    nb::list payload = arg_list(msg, "msg");
    return send_payload(S, self, payload, nullptr, 0, high_speed_candidate);
}

void send(State &S, nb::handle self, const ActuatorLook &look, nb::handle list, const uint8_t *bytes, size_t n,
          bool high_speed_candidate) {
    nb::handle candidate = high_speed_candidate ? Py_True : Py_False;
    // The usual case decided without making the bound method: the class
    // holds this class's own (non-data) method and the instance nothing
    // under the name, so `self._send_VKL_common` is that method.
    PyObject *d = look.dict.ptr();
    // If any condition fails (a custom attribute lookup, a class that does not hold this method,
    // an instance entry under the name, or no instance dictionary), the real attribute lookup
    // below is used.
    if (look.facts.generic && look.facts.send_own && d && !dict_get(d, S.n_send_common.ptr())) {
        send_payload(S, self, list, bytes, n, candidate);
        return;
    }
    nb::object bound = get_attr(self, S.n_send_common), made;
    // A type with non-default lookup may still return this same function bound to this instance,
    // and that case also runs in place.
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == S.send_common_fn.ptr() &&
        PyMethod_GET_SELF(bound.ptr()) == self.ptr()) {
        send_payload(S, self, list, bytes, n, candidate);
        return;
    }
    // An override receives a list, so a byte buffer is turned into one only on this path.
    if (!list.is_valid()) {
        made = byte_list(bytes, n);
        list = made;
    }
    if (high_speed_candidate) {
        PyObject *args[] = {list.ptr(), Py_True};
        // One positional argument plus the keyword named in S.kw_high_speed_candidate, whose value
        // follows the list in args.
        steal_or_raise(PyObject_Vectorcall(bound.ptr(), args, 1, S.kw_high_speed_candidate.ptr()));
    } else {
        PyObject *args[] = {list.ptr()};
        steal_or_raise(PyObject_Vectorcall(bound.ptr(), args, 1, nullptr));
    }
}

void send(State &S, nb::handle self, nb::handle payload, bool high_speed_candidate) {
    send(S, self, ActuatorLook(S, self), payload, nullptr, 0, high_speed_candidate);
}
void send_bytes(State &S, nb::handle self, const uint8_t *bytes, size_t n, bool high_speed_candidate) {
    send(S, self, ActuatorLook(S, self), nb::handle(), bytes, n, high_speed_candidate);
}

void send_action(State &S, nb::handle self, long action) {
    // Only the low byte is sent: action 258 goes out as 2.
    uint8_t b = (uint8_t) action;
    send_bytes(S, self, &b, 1);
}

[[noreturn]] void raise_f32_overflow() { raise(PyExc_OverflowError, "float too large to pack with f format"); }

// "<f" of an arbitrary object, as struct.pack gives it.
void pack_f32_object(State &S, nb::handle v, uint8_t *out) {
    double d;
    if (PyFloat_CheckExact(v.ptr())) {
        d = PyFloat_AS_DOUBLE(v.ptr());
    } else {
        // Non-floats go through __float__ or __index__, and any failure there is replaced by
        // struct.error.
        d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise(S.struct_error.ptr(), "required argument is not a float");
        }
    }
    // A false result from pl::pack_f32 is treated as a value beyond single precision.
    if (!pl::pack_f32(d, out)) {
        // struct reports an int beyond single precision as its own error.
        if (PyLong_Check(v.ptr()))
            raise(S.struct_error.ptr(), "int too large to convert");
        raise_f32_overflow();
    }
}

// "<I" of an arbitrary object, as struct.pack gives it.
void pack_u32_object(State &S, nb::handle v, uint8_t *out) {
    nb::object i;
    if (PyLong_Check(v.ptr()))
        i = nb::borrow(v);
    else if (PyIndex_Check(v.ptr()))
        i = steal_or_raise(PyNumber_Index(v.ptr()));
    else
        raise(S.struct_error.ptr(), "required argument is not an integer");
    int overflow = 0;
    // overflow flags values beyond long long, so 2**70 and 2**32 end in the same struct.error, and
    // -1 fails the range check.
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred())
        raise_pending();
    if (overflow || x < 0 || x > 0xFFFFFFFFLL)
        raise(S.struct_error.ptr(), "'I' format requires 0 <= number <= 4294967295");
    pl::pack_u32((uint32_t) x, out);
}

void ensure_mode(State &S, nb::handle self, nb::handle mode, ActuatorLook &look) {
    // `current != mode` as the interpreter evaluates it (no identity shortcut
    // but for a member of Mode, whose comparison is by identity).
    auto same_member = [&](PyObject *current) {
        PyTypeObject *t = Py_TYPE(mode.ptr()), *m = (PyTypeObject *) S.Mode.ptr();
        // Identity counts as equal only for a Mode member; for anything else, such as a float NaN
        // that differs from itself, the comparison is run.
        return current == mode.ptr() && (t == m || PyType_IsSubtype(t, m));
    };
    nb::object current = get_attr(self, S.n_current_mode);
    if (!same_member(current.ptr()) && truth(steal_or_raise(PyObject_RichCompare(current.ptr(), mode.ptr(), Py_NE))))
        call_method(self, S.n_change_mode, mode);
    // Code may have run meanwhile.
    look = ActuatorLook(S, self);
}

nb::list id_payload(State &S, long action, nb::handle elements) {
    nb::list values, payload;
    // All values are read before the payload is built, so a failing .value leaves nothing
    // half-made.
    for (nb::handle e : iterate(elements))
        append(values, get_attr(e, S.n_value));
    append_byte(payload, action);
    for (nb::handle v : values)
        append(payload, v);
    return payload;
}

void set_parameters(State &S, nb::handle self, nb::handle parameters_arg) {
    nb::dict parameters = arg_dict(parameters_arg, "parameters");
    nb::object limit_obj = module_global(S.g, S.n_max_parameters_per_request), items, key, value;
    nb::list payload;
    long long limit = PyLong_AsLongLong(limit_obj.ptr());
    if (limit == -1 && PyErr_Occurred())
        raise_pending();
    // A zero limit raises before anything is sent, even for an empty parameters dict.
    if (limit == 0)
        raise(PyExc_ZeroDivisionError, "integer modulo by zero");
    append_byte(payload, S.a_set_parameters);
    items = steal_or_raise(PyObject_CallMethod(parameters.ptr(), "items", nullptr));
    long long i = 0;
    for (nb::handle pair : iterate(items)) {
        key = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        append(payload, get_attr(key, S.n_value));
        uint8_t raw[4];
        pack_f32_object(S, value, raw);
        append_bytes(payload, raw, 4);
        // A chunk ends when i+1 is a multiple of limit or at the last entry: with limit 3 and 7
        // parameters, sends happen after entries 3, 6 and 7, carrying 3, 3 and 1 pairs; an empty
        // dict sends nothing.
        long long rem = (i + 1) % limit;
        if (rem != 0 && (rem ^ limit) < 0)
            rem += limit; // the interpreter's modulo takes the sign of the divisor
        if (rem == 0 || i == (long long) PyDict_GET_SIZE(parameters.ptr()) - 1) {
            send(S, self, payload);
            // Each chunk restarts with the action byte, so every request stands on its own.
            payload = nb::list();
            append_byte(payload, S.a_set_parameters);
        }
        ++i;
    }
}

void set_feedback_rate(State &S, nb::handle self, nb::handle rate) {
    nb::object divider, max_hz, q;
    int is_rate = PyObject_IsInstance(rate.ptr(), S.Rates.ptr());
    if (is_rate < 0)
        raise_pending();
    if (is_rate) {
        divider = get_attr(rate, S.n_value);
    } else if (PyLong_Check(rate.ptr())) {
        max_hz = module_global(S.g, S.n_max_feedback_rate);
        auto cmp = [&](nb::handle a, nb::handle b, int op) {
            return truth(steal_or_raise(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
        };
        // Zero passes through as divider 0; a bool counts here as an int, since PyLong_Check
        // accepts it.
        if (cmp(rate, S.int_zero, Py_EQ)) {
            divider = S.int_zero;
        } else if (cmp(rate, S.int_zero, Py_LT)) {
            raise_text(PyExc_ValueError, concat_text({nb::str("Rate must be non-negative, got "), format_text(rate)}));
        } else if (cmp(rate, max_hz, Py_GT)) {
            raise_text(PyExc_ValueError, concat_text({nb::str("Rate cannot exceed maximum feedback rate of "),
                                                      format_text(max_hz), nb::str(" Hz")}));
        } else {
            // The divider is the maximum rate over the requested one, rounded: a maximum of 1000
            // and a rate of 300 give 3.33, so 3.
            q = steal_or_raise(PyNumber_TrueDivide(max_hz.ptr(), rate.ptr()));
            divider = builtins().attr("round")(q);
        }
    } else {
        raise(PyExc_TypeError, std::string("rate must be a Rates enum or int, got ") + tp_name_of(rate));
    }
    // One action byte, followed by the divider packed as "<I".
    uint8_t buf[5];
    buf[0] = (uint8_t) S.a_feedback_rate;
    pack_u32_object(S, divider, buf + 1);
    send_bytes(S, self, buf, 5);
}

void set_feedback_items(State &S, nb::handle self, nb::handle items) {
    if (!PyList_CheckExact(items.ptr())) {
        if (PyList_Check(items.ptr())) {
            // The TypeError is captured so a note can be attached, then raised again.
            nb::object exc = python_error_of(PyExc_BaseException, [&] { raise_arg_type("items", "list", items); });
            exc.attr("add_note")("Subclasses of built-in types are rejected; pass a plain list.");
            reraise(std::move(exc));
        }
        raise_arg_type("items", "list", items);
    }
    nb::list payload = id_payload(S, S.a_feedback_items, items);
    send(S, self, payload);
    // Replaced with a fresh empty dict only after the send has returned.
    set_attr(self, S.n_feedback, nb::dict());
}

} // namespace vkl::real
