// The parameter, feedback-item and mode members by wire value: the tables
// built once per import and the lookups through them.
#pragma once

#include "real/state.hpp"

namespace vkl::real {

// Member table by wire value; records whether any member lies outside a byte.
void index_members(nb::handle enum_cls, nb::object *table, bool *beyond_byte, nb::list *values = nullptr);
// Member of an enumeration by wire value from its prebuilt table; falls back
// to the enumeration itself for anything the table does not settle (so the
// error raised is the enumeration's own).
nb::object member_of(nb::handle enum_cls, const nb::object *table, nb::handle key);
// Mode member for a truncated MODE value, or an invalid handle.
nb::object mode_for(State &S, long v);

} // namespace vkl::real
