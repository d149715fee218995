// The transport's C-level send entry, published in the interpreter's
// dictionary for the physical actuator (see core/native/send_entry.hpp).
#pragma once

#include "usb/state.hpp"

namespace vkl::usb {

// Publish the entry in the interpreter's dictionary.
void publish_send_entry(State &S);

} // namespace vkl::usb
