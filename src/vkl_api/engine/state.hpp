// The twin engine's module state: the module namespace and the ctypes
// classes and types the field view recognises.
#pragma once

#include "core/native/twin_view.hpp"
#include "core/py/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

namespace vkl::engine {
namespace nb = nanobind;
using vkl::twin::CType;

// Built once per import of the module and held by every binding that needs it
// (the classes built here live until exit, and so does the state).
struct State {
    nb::dict g;              // the module's namespace (names read at call time)
    nb::object ctypes;       // the ctypes module (for the view builder)
    nb::object cfuncptr;     // ctypes._CFuncPtr
    nb::object structure;    // ctypes.Structure
    nb::object cfield_type;  // the class of ctypes field descriptors
    nb::object apply_fn;     // ActuatorWrapper._apply_optional_inports as defined here
    std::vector<std::pair<PyObject *, CType>> ctype_table; // exact ctypes classes -> C type
    std::vector<PyObject *> safe_restypes;                  // restypes whose conversion is harmless
};

using StateP = std::shared_ptr<State>;

nb::object ctypes_mod(State &S);

// Built from the module's namespace once `ctypes` is in it.
StateP make_state(nb::module_ &m);

} // namespace vkl::engine
