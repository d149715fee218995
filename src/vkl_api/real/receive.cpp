/*
 * Decodes reply payloads in place. can_callback walks the list record by record, and classify
 * sorts each record's id. A beacon, parameters or errors record is handed to the actuator's own
 * parse methods and ends the packet. Feedback items accumulate into a message dict, which is
 * delivered when a zero id appears or the list runs out. Lookups go through the byte-indexed State
 * tables, with a slower equality path for ids that are not exact ints.
 */
#include "real/receive.hpp"

#include "real/lists.hpp"
#include "real/maps.hpp"
#include "real/waits.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace vkl::real {

namespace {

// The 4 value bytes data[start:start+4], read as bytes() would read them.
void fetch4(State &S, PyObject *list, Py_ssize_t start, uint8_t *out) {
    // Fast path: four in-range elements that are all exact ints 0..255 are copied directly. A
    // short list, an int subclass or an out-of-range value takes the slice-and-bytes() route
    // instead, so any error raised is the one bytes() raises.
    if (start + pl::VALUE_SIZE <= PyList_GET_SIZE(list)) {
        bool ok = true;
        for (int k = 0; k < pl::VALUE_SIZE && ok; ++k)
            ok = byte_value(PyList_GET_ITEM(list, start + k), out + k);
        if (ok)
            return;
    }
    nb::object slice = steal_or_raise(PyList_GetSlice(list, start, start + pl::VALUE_SIZE)), b;
    b = steal_or_raise(PyBytes_FromObject(slice.ptr()));
    // A slice at the end of the list may hold fewer than four elements; two trailing elements give
    // two bytes and this struct error.
    if (PyBytes_GET_SIZE(b.ptr()) != pl::VALUE_SIZE)
        raise(S.struct_error.ptr(), "unpack requires a buffer of 4 bytes");
    std::memcpy(out, PyBytes_AS_STRING(b.ptr()), pl::VALUE_SIZE);
}

std::string hex_id(nb::handle id) {
    long v;
    if (compact_int(id.ptr(), &v) && v >= 0) {
        char buf[32];
        // Pads to at least two upper-case hex digits: 10 gives "0A", 300 gives "12C".
        std::snprintf(buf, sizeof buf, "%02lX", v);
        return buf;
    }
    // Negative or non-exact ids go through Python's own formatting with the same spec.
    return py_format(id, "02X");
}

enum class Record { End, Beacon, Parameters, Errors, Item, Unknown };

Record classify(State &S, nb::handle id_obj, nb::object *member, pl::ValueKind *kind, long *index) {
    long id;
    *index = -1;
    // Exact ints are compared as C longs against the ids cached in State, and zero ends the
    // records before any other match.
    if (compact_int(id_obj.ptr(), &id)) {
        if (id == 0)
            return Record::End;
        if (id == S.r_beacon)
            return Record::Beacon;
        if (id == S.r_parameters)
            return Record::Parameters;
        if (id == S.r_errors)
            return Record::Errors;
        // A byte-sized item id comes straight from the table, with the value kind make_state
        // precomputed for that slot.
        if (id > 0 && id < kByteValues && S.item_member[id].is_valid()) {
            *member = S.item_member[id];
            *kind = S.item_kind[id];
            *index = id;
            return Record::Item;
        }
        // When every item value fits a byte, a table miss is final; otherwise the id may still be
        // a larger item value and goes on to the scan.
        if (!S.items_beyond_byte)
            return Record::Unknown;
    } else {
        // Int subclasses and other non-exact keys are compared with Python equality against the
        // cached int objects.
        if (eq(id_obj, S.int_zero))
            return Record::End;
        if (eq(id_obj, S.int_beacon))
            return Record::Beacon;
        if (eq(id_obj, S.int_parameters))
            return Record::Parameters;
        if (eq(id_obj, S.int_errors))
            return Record::Errors;
    }
    // Generic path: an id that is not a plain byte value.
    bool found = false;
    // Linear scan of the item values in definition order, using Python equality.
    for (nb::handle v : S.item_values)
        if (eq(id_obj, v)) {
            found = true;
            break;
        }
    if (!found)
        return Record::Unknown;
    *member = S.VKL_Items(id_obj);
    nb::object value = get_attr(*member, S.n_value);
    long vid;
    *kind = compact_int(value.ptr(), &vid) ? pl::feedback_value_kind(vid) : pl::ValueKind::Float;
    return Record::Item;
}

} // namespace

void parse_parameters(State &S, nb::handle self, nb::handle data_arg) {
    nb::list data = arg_list(data_arg, "data");
    nb::object parameter, value, member, key, params;
    PyObject *l = data.ptr();
    // Only whole records are counted, so a trailing partial record is never read.
    Py_ssize_t n = PyList_GET_SIZE(l) / pl::RECORD_SIZE;
    Py_ssize_t index = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (index >= PyList_GET_SIZE(l))
            raise(PyExc_IndexError, "list index out of range");
        parameter = nb::borrow(PyList_GET_ITEM(l, index));
        long id = -1;
        bool exact = compact_int(parameter.ptr(), &id);
        // A zero parameter id ends the list early: exact ints are compared as longs, anything else
        // by Python equality.
        if (exact ? id == 0 : eq(parameter, S.int_zero))
            break;
        uint8_t raw[4];
        fetch4(S, l, index + 1, raw);
        value.reset();
        pl::ParameterKind kind;
        // Exact ids get their kind from pl::parameter_kind. Other ids are matched against the
        // cached MODE id, then the four unsigned parameter values, and default to float.
        if (exact) {
            kind = pl::parameter_kind(id);
        } else if (eq(parameter, S.int_p_mode)) {
            kind = pl::ParameterKind::Mode;
        } else {
            kind = pl::ParameterKind::Float;
            for (auto &u : S.unsigned_params)
                if (eq(parameter, u)) {
                    kind = pl::ParameterKind::Unsigned;
                    break;
                }
        }
        if (kind == pl::ParameterKind::Mode) {
            double f = pl::unpack_f32(raw);
            long number = 0;
            // The mode arrives as a float. Infinity raises OverflowError, as int() of infinity
            // does, and any other result besides Ok leaves no member.
            pl::ModeNumber r = pl::mode_number(f, &number);
            if (r == pl::ModeNumber::Infinite)
                raise(PyExc_OverflowError, "cannot convert float infinity to integer");
            member.reset();
            if (r == pl::ModeNumber::Ok)
                member = mode_for(S, number);
            // A known mode is also stored as the actuator's current mode; an unknown one logs a
            // warning and stores None.
            if (member.is_valid()) {
                value = member;
                set_attr(self, S.n_current_mode, member);
            } else {
                log_to(S, self, S.n_warning,
                       "Invalid mode value " + py_str(nb::float_(f)) + " for parameter " + py_str(parameter));
                value = nb::none();
            }
        } else if (kind == pl::ParameterKind::Unsigned) {
            value = steal_or_raise(PyLong_FromUnsignedLong(pl::unpack_u32(raw)));
        } else {
            value = steal_or_raise(PyFloat_FromDouble(pl::unpack_f32(raw)));
        }
        // The key is the Parameters member when the table has one; otherwise the enumeration is
        // called, so an unknown id raises its own error.
        key = member_of(S.VKL_Parameters, S.param_member, parameter);
        params = get_attr(self, S.n_parameters);
        if (PyObject_SetItem(params.ptr(), key.ptr(), value.ptr()) < 0)
            raise_pending();
        index += pl::RECORD_SIZE;
    }
    // A reply with no records, or one whose first id is zero, leaves got_parameters unset, so a
    // waiting get_parameters times out.
    if (index > 0)
        set_attr(self, S.n_got_parameters, Py_True);
}

void parse_errors(State &S, nb::handle self, nb::handle error_value) {
    nb::object v = arg_int(error_value, "error_value"), callback, address;
    nb::dict errors;
    // The low 64 bits in two's complement: what `value & (1 << bit)` looks at.
    unsigned long long word = PyLong_AsUnsignedLongLongMask(v.ptr());
    // -1 is also a valid masked result (all 64 bits set), so only the error indicator marks a
    // failure.
    if (word == (unsigned long long) -1 && PyErr_Occurred())
        raise_pending();
    // Each set bit listed in ERROR_BITS adds its description keyed by the bit number; a word of
    // 0b101, with bits 0 and 2 listed, gives two entries.
    for (int i = 0; i < pl::ERROR_BIT_COUNT; ++i)
        if (word & (1ULL << pl::ERROR_BITS[i].bit))
            if (PyDict_SetItem(errors.ptr(), S.error_bit[i].ptr(), S.error_text[i].ptr()) < 0)
                raise_pending();
    // The error callback runs only when at least one listed bit is set.
    if (PyDict_GET_SIZE(errors.ptr()) == 0)
        return;
    callback = get_attr(self, S.n_error_callback);
    address = get_attr(self, S.n_address);
    callback(address, errors);
}

void can_callback(State &S, nb::handle self, nb::handle address, nb::handle data_arg, nb::handle priority_arg) {
    // The address is only type-checked; delivery uses the actuator's own address attribute.
    arg_int(address, "address");
    nb::list data = arg_list(data_arg, "data");
    nb::object priority = arg_int(priority_arg, "priority");
    PyObject *l = data.ptr();

    nb::dict message;
    // (One guard for the packet: its records' references are taken in turn.)
    nb::object id_obj, member, v, feedback, callback, addr;
    Py_ssize_t index = 0;
    while (index < PyList_GET_SIZE(l)) {
        // The borrowed list element is held by id_obj until the next record replaces it.
        id_obj = nb::borrow(PyList_GET_ITEM(l, index));
        pl::ValueKind kind = pl::ValueKind::Float;
        long member_index;
        uint8_t raw[4];
        switch (classify(S, id_obj, &member, &kind, &member_index)) {
        case Record::End:
            goto delivered;
        case Record::Beacon: {
            fetch4(S, l, index + 1, raw);
            // The beacon value is two 16-bit halves: the model code first, then the firmware
            // version.
            nb::object code = nb::int_(pl::unpack_u16(raw)), version = nb::int_(pl::unpack_u16(raw + 2)), names;
            v = call_method(self, S.n_parse_firmware, version);
            set_attr(self, S.n_firmware_version, v);
            names = get_attr(self, S.n_models_names);
            // A model code past the end of MODELS_NAMES falls back to entry zero, while any other
            // lookup error propagates.
            PyObject *name = PyObject_GetItem(names.ptr(), code.ptr());
            if (!name) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError))
                    raise_pending();
                PyErr_Clear();
                name = PyObject_GetItem(names.ptr(), S.int_zero.ptr());
            }
            v = steal_or_raise(name);
            set_attr(self, S.n_model, v);
            set_attr(self, S.n_got_pong, Py_True);
            // Beacon, parameters and errors records return without delivering, so any items
            // gathered before them are dropped.
            return;
        }
        case Record::Parameters: {
            // Everything after the id, to the end of the list, is passed on as the parameter
            // records.
            v = steal_or_raise(PyList_GetSlice(l, index + 1, PY_SSIZE_T_MAX));
            call_method(self, S.n_parse_parameters, v);
            return;
        }
        case Record::Errors: {
            fetch4(S, l, index + 1, raw);
            v = nb::int_(pl::unpack_u32(raw));
            call_method(self, S.n_parse_errors, v);
            return;
        }
        case Record::Item: {
            fetch4(S, l, index + 1, raw);
            PyObject *value;
            switch (kind) {
            case pl::ValueKind::Unsigned: value = PyLong_FromUnsignedLong(pl::unpack_u32(raw)); break;
            case pl::ValueKind::Signed: value = PyLong_FromLong(pl::unpack_i32(raw)); break;
            default: value = PyFloat_FromDouble(pl::unpack_f32(raw)); break;
            }
            v = steal_or_raise(value);
            // The precomputed-hash insert is used only for table members while item_hashes still
            // matches item_member; any other case uses a plain dict insert.
            int r = member_index >= 0 && S.item_hashes.current(S.item_member, kByteValues)
                        ? dict_set_known_hash(message.ptr(), member.ptr(), v.ptr(), S.item_hashes.hash(member_index))
                        : PyDict_SetItem(message.ptr(), member.ptr(), v.ptr());
            if (r < 0)
                raise_pending();
            index += pl::RECORD_SIZE;
            break;
        }
        case Record::Unknown:
            // An unknown id logs an error and drops the whole packet, including items already
            // gathered.
            log_to(S, self, S.n_error, "Unknown command 0x" + hex_id(id_obj));
            return;
        }
    }
// Reached on a zero id or at the end of the list.
delivered:
    int overflow = 0;
    long p = PyLong_AsLongAndOverflow(priority.ptr(), &overflow);
    if (p == -1 && PyErr_Occurred())
        raise_pending();
    // Priority zero merges the message into feedback and then calls the feedback callback if one
    // is set. Any other priority, including one that overflows a long, replaces low_feedback,
    // which get_items_blocking polls.
    if (p == 0 && !overflow) {
        feedback = get_attr(self, S.n_feedback);
        // An exact dict is updated through the C API; anything else has its own update method
        // called.
        if (PyDict_CheckExact(feedback.ptr())) {
            if (PyDict_Update(feedback.ptr(), message.ptr()) < 0)
                raise_pending();
        } else {
            call_method(feedback, S.n_update, message);
        }
        callback = get_attr(self, S.n_feedback_callback);
        if (!callback.is_none()) {
            addr = get_attr(self, S.n_address);
            callback(addr, message);
        }
    } else {
        set_attr(self, S.n_low_feedback, message);
    }
}

} // namespace vkl::real
