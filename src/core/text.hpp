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
// The same as UTF-8, for messages assembled in C++; a text that UTF-8 cannot
// carry (a lone surrogate) raises UnicodeEncodeError.
std::string py_format(nb::handle value, const char *spec);
// str(value) as UTF-8, under the same rule.
std::string py_str(nb::handle value);

} // namespace vkl
