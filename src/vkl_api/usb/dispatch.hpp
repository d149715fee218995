// The polling worker's dispatch of a received payload to the receive
// callback registered for its address, under the transport's lock.  Written
// against the C API with its return-code convention (it runs on the worker,
// outside nanobind's call machinery).
#pragma once

#include "usb/state.hpp"

#include <cstdint>

namespace vkl::usb {

// Call the registered callback under the transport's lock:
//   with self.lock: self.callbacks[address](address, payload, priority_bit)
// `payload` is a new list.  Returns 0, or -1 with an exception set.
int dispatch(State &S, PyObject *self, PyObject *address, PyObject *payload, PyObject *priority_bit);

// A new list of the bytes' values, or null with an exception set.
PyObject *list_from_bytes(const uint8_t *p, Py_ssize_t n);

} // namespace vkl::usb
