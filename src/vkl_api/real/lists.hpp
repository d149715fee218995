// Payload lists of byte values: what the commands are built in and the
// replies arrive in.
#pragma once

#include "core/py/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace vkl::real {
namespace nb = nanobind;

// The value of an exact int that fits a C long (every byte value does); the
// conversion of an exact int runs no code and raises nothing but overflow.
inline bool compact_int(PyObject *o, long *out) {
    if (!PyLong_CheckExact(o))
        return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow)
        return false;
    *out = v;
    return true;
}

inline bool byte_value(PyObject *o, uint8_t *out) {
    long v;
    if (!compact_int(o, &v) || v < 0 || v > 255)
        return false;
    *out = (uint8_t) v;
    return true;
}

nb::list byte_list(const uint8_t *p, size_t n);
void append(nb::list &l, nb::handle v);
void append_byte(nb::list &l, long v);
void append_bytes(nb::list &l, const uint8_t *p, size_t n);

} // namespace vkl::real
