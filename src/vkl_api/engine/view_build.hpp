// Building a wrapper's field view (core/native/twin_view.hpp): the locations of the
// fields of its ctypes structures and, when the twin's DT_step is a plain C
// call, the native step entry.
#pragma once

#include "engine/state.hpp"

#include <nanobind/nanobind.h>

namespace vkl::engine {
namespace nb = nanobind;

// The wrapper's view, or None when it cannot be viewed.  Never raises: a
// twin that does not fit simply takes the generic path.
nb::object build_view(State &S, nb::handle self);

} // namespace vkl::engine
