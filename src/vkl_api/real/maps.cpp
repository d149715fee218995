/*
 * Builds tables of enumeration members indexed by byte wire value, then looks members up through
 * them, calling the enumeration itself for keys the tables cannot settle.
 */
#include "real/maps.hpp"

#include "real/lists.hpp"

namespace vkl::real {

void index_members(nb::handle enum_cls, nb::object *table, bool *beyond_byte, nb::list *values) {
    for (nb::handle member : enum_cls) {
        nb::object v = member.attr("value");
        long id;
        if (values)
            values->append(v);
        if (compact_int(v.ptr(), &id) && id >= 0 && id < kByteValues) {
            // When two members share a value, the first one iterated keeps the slot.
            if (!table[id].is_valid())
                table[id] = nb::borrow(member);
        } else {
            *beyond_byte = true;
        }
    }
}

nb::object member_of(nb::handle enum_cls, const nb::object *table, nb::handle key) {
    long v;
    if (compact_int(key.ptr(), &v) && v >= 0 && v < kByteValues && table[v].is_valid())
        return table[v];
    return enum_cls(key);
}

// Mode member for a truncated MODE value, or an invalid handle.
nb::object mode_for(State &S, long v) {
    if (v >= 0 && v < kByteValues && S.mode_member[v].is_valid())
        return S.mode_member[v];
    // A value past the table can still name a mode only when some Mode member lies outside a byte;
    // ValueError from the enumeration then means no member.
    if (S.modes_beyond_byte) {
        try {
            return S.Mode(nb::int_(v));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
        }
    }
    return nb::object();
}

} // namespace vkl::real
