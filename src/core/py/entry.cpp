/*
 * Turns the C++ exception currently being handled into the pending Python error.
 * set_error_from_caught rethrows it to dispatch on its type, and builtin_type maps nanobind's
 * builtin exception kinds to interpreter exception types.
 */
#include "core/py/entry.hpp"

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vkl {
namespace nb = nanobind;

namespace {

// Any kind without a case here becomes RuntimeError.
PyObject *builtin_type(nb::exception_type t) {
    switch (t) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
    }
}

} // namespace

void set_error_from_caught() {
    try {
        // Rethrowing re-dispatches the exception in flight, so this must run inside a catch
        // handler.
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        // A Python error set by the code that threw is kept, not overwritten.
        if (PyErr_Occurred())
            return;
        PyObject *type = PyExc_RuntimeError;
        // The order matters: std::out_of_range derives from std::logic_error, so it is tested
        // first to get IndexError rather than ValueError.
        if (auto *b = dynamic_cast<const nb::builtin_exception *>(&e))
            type = builtin_type(b->type());
        else if (dynamic_cast<const std::out_of_range *>(&e))
            type = PyExc_IndexError;
        else if (dynamic_cast<const std::overflow_error *>(&e))
            type = PyExc_OverflowError;
        else if (dynamic_cast<const std::logic_error *>(&e) || dynamic_cast<const std::range_error *>(&e))
            type = PyExc_ValueError;
        else if (dynamic_cast<const std::bad_cast *>(&e))
            type = PyExc_TypeError;
        PyErr_SetString(type, e.what());
    }
}

} // namespace vkl
