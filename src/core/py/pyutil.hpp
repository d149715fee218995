// Shared helper layer of every vkl_api extension module: one header for the
// module sources to include, each concern in a file of its own.
//
//   args.hpp      argument rules and their TypeError texts; errors
//                 (raise, raise_pending, steal_or_raise, ...)
//   py_calls.hpp  attribute reads and writes and method calls by name
//                 (get_attr, set_attr, call_method), attr_or, dict_get, eq, ...
//   text.hpp      formatting as Python text (format_text, concat_text) and
//                 as UTF-8 (py_format, py_str)
//   modules.hpp   imports (import_from, import_siblings), interned name
//                 tables, module_global, the module entry VKL_MODULE
//   classes.hpp   the function type (wrap_function, make_function),
//                 signatures, ClassBuilder, make_enum
//   logging.hpp   warnings attributed to the caller's line, logging
//   threads.hpp   interpreter exit and the lock: holds_interpreter,
//                 ends_here_at_exit, end_thread_here, Unlocked, HandOver
#pragma once

#include "core/py/args.hpp"
#include "core/py/classes.hpp"
#include "core/py/logging.hpp"
#include "core/py/modules.hpp"
#include "core/py/py_calls.hpp"
#include "core/py/text.hpp"
#include "core/py/threads.hpp"

// (The standard headers the module sources have come to take from here.)
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
