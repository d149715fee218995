// The receive path: the records of a reply decoded in place from the payload
// list the transport's polling thread hands to `_can_callback`.
#pragma once

#include "real/state.hpp"

namespace vkl::real {

void parse_parameters(State &S, nb::handle self, nb::handle data_arg);
void parse_errors(State &S, nb::handle self, nb::handle error_value);
void can_callback(State &S, nb::handle self, nb::handle address, nb::handle data_arg, nb::handle priority_arg);

} // namespace vkl::real
