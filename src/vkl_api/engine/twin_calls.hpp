// Calls into the twin's bindings module: the guarded call of a foreign
// function, the twin's tick (native when the wrapper's view allows it) and
// the write of one input.
#pragma once

#include "engine/state.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace vkl::engine {
namespace nb = nanobind;

// The native address a ctypes foreign function calls (0 for a null prototype).
uintptr_t cfunc_address(State &S, nb::handle fn);
// fn() or fn(arg); AttributeError for a foreign function that points nowhere.
nb::object call_twin(State &S, nb::handle fn, const char *name, nb::handle arg = nb::handle());
// self._lib.<name>(ctypes.pointer(self.model))
void call_with_model(State &S, nb::handle self, const char *name);
void generic_tick(State &S, nb::handle self);
void tick(State &S, nb::handle self);
void ticks(State &S, nb::handle self, long long n);
// self.inp.<field> = value
void set_inp(nb::handle self, const char *field, nb::handle value);

} // namespace vkl::engine
