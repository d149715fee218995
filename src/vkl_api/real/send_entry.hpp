// The transport call every command ends in: the serial transport's C-level
// send entry where it takes the call, else `adapter.send_VKL(...)`.
#pragma once

#include "real/state.hpp"

namespace vkl::real {

// The serial transport's C-level send entry, once its module has published
// one (looked for on each send until then; a transport that is no serial
// transport takes the Python call in any case).
const SendEntry *send_entry(State &S);

// The body of `_send_VKL_common`: adapter.send_VKL(address, payload,
// can_high_speed=flag).  The payload is the list `list`, or else the `n`
// bytes at `bytes`, of which a list is made only for the Python call.  A
// serial transport whose send_VKL is its own takes the call through its C
// entry, which runs that method's body without the dispatch (it declines any
// other transport, and then the call is made).
nb::object send_payload(State &S, nb::handle self, nb::handle list, const uint8_t *bytes, size_t n,
                        nb::handle high_speed_candidate);

} // namespace vkl::real
