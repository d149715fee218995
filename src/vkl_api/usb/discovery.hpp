// Discovery of the adapter's serial ports by their USB identity.
#pragma once

#include "usb/state.hpp"

namespace vkl::usb {

// Adapter identity on USB: the vendor id and the inclusive range of its
// eleven product ids (one per adapter variant).
constexpr long ADAPTER_USB_VID = 0x1209;
constexpr long ADAPTER_USB_PID_FIRST = 0x5A10;
constexpr long ADAPTER_USB_PID_LAST = 0x5A1A;
static_assert(ADAPTER_USB_PID_LAST - ADAPTER_USB_PID_FIRST + 1 == 11, "eleven product ids");

nb::list get_ports(State &S);
nb::object get_port(State &S);

} // namespace vkl::usb
