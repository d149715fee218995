#include "engine/twin_calls.hpp"

#include "engine/py_helpers.hpp"

#include <algorithm>
#include <string>

namespace vkl::engine {

// The native address a ctypes foreign function calls (0 for a null prototype).
uintptr_t cfunc_address(State &S, nb::handle fn) {
    nb::object c = ctypes_mod(S), v;
    v = c.attr("cast")(fn, c.attr("c_void_p")).attr("value");
    if (v.is_none())
        return 0;
    return (uintptr_t) PyLong_AsUnsignedLongLong(v.ptr());
}

// Call a function of the bindings module.  A ctypes foreign function that
// points nowhere (declared by the bindings, not exported by the library)
// would crash the process when called; it raises AttributeError instead.
nb::object call_twin(State &S, nb::handle fn, const char *name, nb::handle arg) {
    if (isinstance_of(fn, S.cfuncptr) && cfunc_address(S, fn) == 0)
        raise(PyExc_AttributeError,
              std::string("digital-twin function ") + name + " is a null function pointer (the library does not export it)");
    return arg ? fn(arg) : fn();
}

// self._lib.<name>(ctypes.pointer(self.model))
void call_with_model(State &S, nb::handle self, const char *name) {
    nb::object fn = nb::getattr(nb::getattr(self, "_lib"), name), ptr;
    ptr = ctypes_mod(S).attr("pointer")(nb::getattr(self, "model"));
    call_twin(S, fn, name, ptr);
}

void generic_tick(State &S, nb::handle self) { call_with_model(S, self, "DT_step"); }

void tick(State &S, nb::handle self) {
    if (!twin::native_ticks(self, 1))
        generic_tick(S, self);
}

void ticks(State &S, nb::handle self, long long n) {
    const long long chunk = 200000;
    long long done = 0;
    while (done < n) {
        long long k = std::min(chunk, n - done);
        if (twin::native_ticks(self, k)) {
            done += k;
        } else {
            for (long long i = 0; i < k; ++i)
                generic_tick(S, self);
            done += k;
        }
        if (done < n && PyErr_CheckSignals() < 0)
            raise_pending();
    }
}

void set_inp(nb::handle self, const char *field, nb::handle value) {
    nb::setattr(nb::getattr(self, "inp"), field, value);
}

} // namespace vkl::engine
