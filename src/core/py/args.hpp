// Shared helper layer of every vkl_api extension module.
//
// Argument rules (one place for every module, so the TypeError texts match):
//   int          exact int unchanged; any other number through int(); else TypeError
//   float        the interpreter's float conversion (real numbers only)
//   float|None   None kept, any other number to float, else TypeError
//   list / dict / str   exactly that type (subclasses and None refused)
//   str|None     exactly a str, or None
// TypeError text: "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
//
// Errors: every failure of a C-API call leaves the Python error pending and
// becomes a C++ exception carrying it (nb::python_error), which nanobind
// hands back to the caller unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>

namespace vkl {
namespace nb = nanobind;

// ---- errors -------------------------------------------------------------
// Raise (as a C++ exception carrying the Python error) a TypeError with the
// shared argument-type text.
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle got);
// Set a Python exception of the given type and throw it through nanobind.
[[noreturn]] void raise(PyObject *type, const std::string &msg);
// The same with a message that is Python text (kept as it is, surrogate
// escapes included).
[[noreturn]] void raise_text(PyObject *type, nb::handle msg);
// Throw the pending Python error (after a failed C-API call).
[[noreturn]] void raise_pending();

// ---- errors dealt with after their handler ------------------------------
// A catch handler runs no Python code.  While it runs the thread holds a C++
// exception, and a forced unwind that starts meanwhile (a daemon thread
// ended at interpreter exit, see core/exit_safe.hpp) cannot be stopped
// inside it: the process would end.  So the error is taken out of the
// handler, and logged, cleaned up after or raised again once it has ended.

// Runs f.  The Python error it raised, when an instance of `type` (its
// value, with its traceback); none (an empty object) when it raised none;
// any other error propagates.
template <class F>
nb::object python_error_of(PyObject *type, F &&f) {
    try {
        f();
    } catch (nb::python_error &e) {
        if (!e.matches(type))
            throw;
        return nb::borrow(e.value());
    }
    return nb::object();
}

// Runs f.  The C++ exception it threw (a Python error among them), or null.
// The forced unwind that ends a thread at exit is no std::exception: it
// passes.
template <class F>
std::exception_ptr failure_of(F &&f) {
    try {
        f();
    } catch (const std::exception &) {
        return std::current_exception();
    }
    return nullptr;
}

// The Python error an exception_ptr of failure_of holds (its value), or
// none when it holds another C++ exception.
nb::object python_error_value(const std::exception_ptr &failed);

// Raise again a Python error taken out of its handler (python_error_of).
[[noreturn]] void reraise(nb::object err);

// Report such an error to sys.unraisablehook, `context` saying where.
void discard_as_unraisable(nb::object err, const char *context);

// The new reference a C-API call returned, or the error it left pending
// raised as a C++ exception (the one way every module takes a result).
nb::object steal_or_raise(PyObject *o);

// Name of the value's type as the argument messages write it.
const char *tp_name_of(nb::handle v);

// ---- argument rules -----------------------------------------------------
nb::object arg_int(nb::handle v, const char *name);
// Same rule, then converted to a C++ integer (OverflowError when it does not fit).
long long arg_int_ll(nb::handle v, const char *name);
double arg_float(nb::handle v);
nb::object arg_float_or_none(nb::handle v, const char *name);
nb::list arg_list(nb::handle v, const char *name);
nb::dict arg_dict(nb::handle v, const char *name);
nb::str arg_str(nb::handle v, const char *name);
nb::object arg_str_or_none(nb::handle v, const char *name);
bool truth(nb::handle v);

// Result coercion: None and an exact int unchanged, any other number through
// int(), anything else TypeError "Expected int, got {type}".
nb::object coerce_int_result(nb::handle v);

// True when the object offers the numeric protocol for integer conversion.
bool is_number(nb::handle v);

} // namespace vkl
