// Python text for messages: formatting as the interpreter does it, kept as
// Python text where a message may carry any character, as UTF-8 where C++
// assembles it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace vkl {
namespace nb = nanobind;

// Python's format(value, spec) (spec "" is str() for most values, as in an
// f-string).  The result stays Python text, so any character survives.
nb::str format_text(nb::handle value, const char *spec = "");
// The pieces joined into one text, each piece that is not an exact str
// formatted as an f-string formats it (f"{a}{b}..."); kept as Python text so
// that a port or file name with surrogate escapes survives as is.
nb::str concat_text(std::initializer_list<nb::handle> parts);
// A str's characters as UTF-8, for C code that needs them (a C table's key,
// a type code).  A str UTF-8 cannot carry (a lone surrogate, which is what
// os.fsdecode makes of an undecodable file name) raises the UnicodeEncodeError
// the interpreter set, as ctypes raises it for such a name; the C API's NULL
// never reaches the caller.  Names that Python code would use as a str
// (attribute lookups, messages) stay Python text instead: they need no
// conversion and behave as in Python.
std::string utf8_text(nb::handle text);
// The same as UTF-8, for messages assembled in C++, under the same rule.
std::string py_format(nb::handle value, const char *spec);
// str(value) as UTF-8, under the same rule.
std::string py_str(nb::handle value);

} // namespace vkl
