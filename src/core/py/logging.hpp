// Warnings attributed to the Python caller's line, and log records through a
// given logger.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

namespace vkl {
namespace nb = nanobind;

// Issue a warning attributed to the Python line that called into C++ (the
// equivalent of stacklevel=2 in a Python method).
void warn_caller(PyObject *category, const std::string &msg);
// logger.<level>(msg) with one string argument.
void log(nb::handle logger, const char *level, const std::string &msg);
// The same with the message as Python text (one that carries a port or file
// name, which may hold surrogate escapes).
void log(nb::handle logger, const char *level, nb::handle text);

} // namespace vkl
