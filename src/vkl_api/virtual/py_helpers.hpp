// The simulated actuator's small attribute and call helpers.
#pragma once

#include <nanobind/nanobind.h>

namespace vkl::virt {
namespace nb = nanobind;

// self.<name>() for a name of the class's own surface.
nb::object call_named(nb::handle self, const char *name);

// getattr(obj, name, dflt) for an interned name, where only AttributeError
// means absent.
nb::object attr_or_default(nb::handle obj, PyObject *name, nb::handle dflt);

} // namespace vkl::virt
