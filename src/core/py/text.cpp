/*
 * Formats values as Python's format() does and turns Python text into UTF-8; concat_text and
 * py_format build on format_text, and utf8_text is the one path to C text, raising the pending
 * Python error when a character such as a lone surrogate has no UTF-8 form.
 */
#include "core/py/text.hpp"

#include "core/py/args.hpp"
#include "core/py/threads.hpp"

namespace vkl {

nb::str format_text(nb::handle value, const char *spec) {
    nb::str s(spec);
    return nb::steal<nb::str>(steal_or_raise(PyObject_Format(value.ptr(), s.ptr())).release());
}

nb::str concat_text(std::initializer_list<nb::handle> parts) {
    nb::list items;
    // Exact str pieces are kept as they are; everything else, str subclasses included, goes
    // through format().
    for (nb::handle p : parts)
        items.append(PyUnicode_CheckExact(p.ptr()) ? nb::borrow<nb::str>(p) : format_text(p));
    nb::str empty("");
    return nb::steal<nb::str>(steal_or_raise(PyUnicode_Join(empty.ptr(), items.ptr())).release());
}

std::string utf8_text(nb::handle text) {
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!c)
        raise_pending();
    // Built from the size, not the terminator, so NUL characters in the text are kept.
    return std::string(c, (size_t) n);
}

std::string py_format(nb::handle value, const char *spec) { return utf8_text(format_text(value, spec)); }

std::string py_str(nb::handle value) { return utf8_text(steal_or_raise(PyObject_Str(value.ptr()))); }

} // namespace vkl
