/*
 * Converts Python arguments to the forms the extension's functions take, and turns every failure
 * into a C++ exception. Each helper either returns a value or leaves a Python error pending and
 * throws nb::python_error, which takes that pending error with it. Errors captured outside their
 * catch handler are put back as the current error by reraise, or reported by
 * discard_as_unraisable.
 */
#include "core/py/args.hpp"

#include <cstring>

namespace vkl {

// Constructing nb::python_error fetches the error currently set, so this belongs right after a
// C-API call that returned its failure value.
void raise_pending() { throw nb::python_error(); }

nb::object python_error_value(const std::exception_ptr &failed) {
    try {
        // Rethrowing is the only way to look inside an exception_ptr: a Python error yields its
        // value, any other std::exception an empty object, and anything not derived from
        // std::exception propagates.
        std::rethrow_exception(failed);
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    } catch (const std::exception &) {
    }
    return nb::object();
}

void discard_as_unraisable(nb::object err, const char *context) {
    // PyErr_SetRaisedException steals its reference, hence release(); the error becomes current so
    // that PyErr_WriteUnraisable, which reports and clears the current error, finds it.
    PyErr_SetRaisedException(err.release().ptr());
    nb::object where = nb::steal(PyUnicode_FromString(context));
    // If the context text cannot be made, the current error is cleared and nothing is reported.
    if (!where.is_valid()) {
        PyErr_Clear();
        return;
    }
    PyErr_WriteUnraisable(where.ptr());
}

void reraise(nb::object err) {
    // The captured error becomes current again, traceback included, and python_error picks it up.
    PyErr_SetRaisedException(err.release().ptr());
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

void raise_text(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

const char *tp_name_of(nb::handle v) {
    // The name stays valid as long as the type object lives, which it does
    // for as long as the value it came from is referenced by the caller.
    // The text after the last dot of tp_name, as type.__name__ gives it.
    const char *full = Py_TYPE(v.ptr())->tp_name;
    // For a tp_name of "vkl_api.function" this gives "function"; a name without a dot is returned
    // whole.
    const char *dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

void raise_arg_type(const char *name, const char *expected, nb::handle got) {
    // Each %.200s caps its inserted text at 200 bytes.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, tp_name_of(got));
    throw nb::python_error();
}

bool is_number(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o))
        return true;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    // A type with only __float__ does not count here.
    return nm && (nm->nb_int || nm->nb_index);
}

nb::object arg_int(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    // Only an exact int passes unchanged; a bool goes through int(), so True becomes 1.
    if (PyLong_CheckExact(o))
        return nb::borrow(v);
    if (is_number(v) || PyComplex_Check(o)) {
        // int() itself decides (a NaN, an infinity or a complex number raise
        // the error that int() raises).
        PyObject *r = PyNumber_Long(o);
        if (!r)
            raise_pending();
        return nb::steal(r);
    }
    raise_arg_type(name, "int", v);
}

long long arg_int_ll(nb::handle v, const char *name) {
    nb::object i = arg_int(v, name);
    long long r = PyLong_AsLongLong(i.ptr());
    // -1 is also a legal result, so PyErr_Occurred tells a failure apart; an int beyond long long
    // leaves an OverflowError.
    if (r == -1 && PyErr_Occurred())
        raise_pending();
    return r;
}

double arg_float(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o))
        return PyFloat_AS_DOUBLE(o);
    // Anything not an exact float goes through the interpreter's conversion, so a non-number
    // raises its TypeError, not the shared text.
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
        raise_pending();
    return d;
}

nb::object arg_float_or_none(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    if (o == Py_None)
        return nb::none();
    if (PyFloat_CheckExact(o))
        return nb::borrow(v);
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    // Unlike arg_int, a type with only __float__ qualifies; an int or a float subclass becomes a
    // new exact float, e.g. 3 gives 3.0.
    if (PyFloat_Check(o) || PyLong_Check(o) || (nm && (nm->nb_float || nm->nb_index))) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred())
            raise_pending();
        return nb::float_(d);
    }
    raise_arg_type(name, "float", v);
}

nb::list arg_list(nb::handle v, const char *name) {
    if (!PyList_CheckExact(v.ptr()))
        raise_arg_type(name, "list", v);
    return nb::borrow<nb::list>(v);
}

nb::dict arg_dict(nb::handle v, const char *name) {
    if (!PyDict_CheckExact(v.ptr()))
        raise_arg_type(name, "dict", v);
    return nb::borrow<nb::dict>(v);
}

nb::str arg_str(nb::handle v, const char *name) {
    if (!PyUnicode_CheckExact(v.ptr()))
        raise_arg_type(name, "str", v);
    return nb::borrow<nb::str>(v);
}

nb::object arg_str_or_none(nb::handle v, const char *name) {
    if (v.is_none())
        return nb::none();
    return arg_str(v, name);
}

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises.
    if (r < 0)
        raise_pending();
    return r != 0;
}

nb::object coerce_int_result(nb::handle v) {
    PyObject *o = v.ptr();
    // Unlike arg_int, None passes and a complex is refused with this function's own message
    // instead of reaching int().
    if (o == Py_None || PyLong_CheckExact(o))
        return nb::borrow(v);
    if (is_number(v)) {
        PyObject *r = PyNumber_Long(o);
        if (!r)
            raise_pending();
        return nb::steal(r);
    }
    PyErr_Format(PyExc_TypeError, "Expected int, got %.200s", tp_name_of(v));
    throw nb::python_error();
}

nb::object steal_or_raise(PyObject *o) {
    if (!o)
        raise_pending();
    return nb::steal(o);
}

} // namespace vkl
