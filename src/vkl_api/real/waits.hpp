// Blocking reads and the waits they make: the clock and the sleep read from
// the module at call time, the logger call, and the requests that wait for
// their reply (get_parameters, get_items_blocking, send_ping).
#pragma once

#include "real/state.hpp"

#include <string>

namespace vkl::real {

// `time` and `sleep` are read from the module at call time, so that a test or
// a simulation can replace them.
nb::object now(State &S);
// (The callers' frames are bound functions' under nanobind's dispatch, which
// the unwind that ends a daemon thread at interpreter exit cannot pass: the
// thread ends in the wait.)
void pause(State &S, nb::handle seconds);
// time() - start < timeout, with the interpreter's arithmetic and comparison.
bool before_deadline(State &S, nb::handle start, nb::handle timeout);
void log_to(State &S, nb::handle self, nb::handle level, const std::string &text);

nb::object get_parameters(State &S, nb::handle self, nb::handle parameters_arg, nb::handle timeout_arg);
nb::object get_items_blocking(State &S, nb::handle self, nb::handle items_arg, nb::handle timeout_arg);
nb::object send_ping(State &S, nb::handle self, nb::handle timeout_arg);

} // namespace vkl::real
