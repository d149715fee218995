// The polling worker's reader: one pass reads a frame from the port, checks
// it against the transport's header, length and trailer values and hands its
// payload on (see dispatch.hpp).  Written against the C API with its
// return-code convention (the worker runs outside nanobind's call
// machinery).
#pragma once

#include "core/native/serial_native.hpp"
#include "usb/state.hpp"

#include <string>

namespace vkl::usb {

// A module name as a function of this module reads it at call time: a new
// reference, or null with NameError (or a lookup error) set.
PyObject *worker_global(State &S, PyObject *name);

// One pass of the reader.  Returns 0 (pass done), or -1 with an exception set.
int read_pass(State &S, PyObject *self, bool &in_sync, serial_native::PortReader &rd, std::string &header,
              std::string &body);

} // namespace vkl::usb
