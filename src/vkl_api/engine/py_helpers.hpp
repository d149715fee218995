// Small Python helpers of the twin engine: isinstance / issubclass with the
// interpreter's rules, and a Python int as a C++ integer.
#pragma once

#include <nanobind/nanobind.h>

namespace vkl::engine {
namespace nb = nanobind;

bool isinstance_of(nb::handle obj, nb::handle cls);
// False for an object that is not a class.
bool issubclass_of(nb::handle cls, nb::handle base);
long long as_ll(nb::handle v);

} // namespace vkl::engine
