#include "virtual/py_helpers.hpp"

#include "core/py/pyutil.hpp"

namespace vkl::virt {

// self.<name>(), looked up through the instance so that overrides apply.
nb::object call_named(nb::handle self, const char *name) { return self.attr(name)(); }

nb::object attr_or_default(nb::handle obj, PyObject *name, nb::handle dflt) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0)
        raise_pending();
    return v ? nb::steal(v) : nb::borrow(dflt);
}

} // namespace vkl::virt
