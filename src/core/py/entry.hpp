// Functions the interpreter calls directly: type slots, C methods, the
// polling thread's function, watchers, the frame evaluator, C entries other
// modules call.  nanobind wraps the functions it binds, turning a C++
// exception into a Python one; these it does not see, and a C++ exception
// leaving one unwinds into the interpreter's C frames, which ends the
// process (std::terminate).  Each such function is handed to the interpreter
// as entry<f>: what f throws becomes the Python error its caller expects,
// with the failure value of its return type.
//
//   {Py_mp_ass_subscript, (void *) entry<series_ass_subscript>}
//   PyMethodDef{"clear", (PyCFunction) entry<series_m_clear>, METH_NOARGS, ...}
//
// Only std::exception is caught (a Python error carried by nb::python_error
// among them): the forced unwind that ends a daemon thread at interpreter
// exit is no std::exception and passes, as core/py/threads.hpp requires.
#pragma once

#include <Python.h>

#include <exception>
#include <type_traits>

namespace vkl {

// In a catch handler of std::exception: the exception being handled, as the
// pending Python error.  nb::python_error is restored as it was raised;
// std::bad_alloc is MemoryError (the interpreter's own, made without an
// allocation); nanobind's builtin exceptions and the standard library's
// logic errors as nanobind's own translator maps them; anything else is
// RuntimeError with its text, unless a Python error is pending already
// (set by the code that threw, which is kept).  Runs no Python code.
void set_error_from_caught();

namespace entry_detail {

template <class R>
R failed() {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return static_cast<R>(-1); // int, Py_ssize_t, Py_hash_t: -1 with an exception set
}

template <auto F, class Sig = decltype(F)>
struct Entry;

template <auto F, class R, class... A>
struct Entry<F, R (*)(A...)> {
    static R call(A... a) {
        try {
            return F(a...);
        } catch (const std::exception &) {
            set_error_from_caught();
        }
        if constexpr (std::is_void_v<R>)
            PyErr_WriteUnraisable(nullptr); // (a deallocator or release: no way to report it to a caller)
        else
            return failed<R>();
    }
};

} // namespace entry_detail

// f as a function the interpreter may call: the same signature, no C++
// exception out of it.
template <auto F>
inline constexpr auto entry = &entry_detail::Entry<F>::call;

} // namespace vkl
