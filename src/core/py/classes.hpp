// Python functions and classes assembled from C++ callables: a function
// type with exact __doc__, __name__, __qualname__ and __module__ that binds
// as a Python function does, signatures given as Python text, a builder of
// ordinary Python classes (instance state in __dict__, methods bound through
// the descriptor protocol) and plain enumerations.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vkl {
namespace nb = nanobind;

nb::object builtins();

// Argument annotation that accepts any object, None included (the argument
// rules of args.hpp decide what is acceptable).
inline auto arg(const char *name) { return nb::arg(name).none(); }

template <typename... Extra>
constexpr bool has_args_v = (nb::detail::arg_traits<Extra>::is_arg || ... || false);

// Wrap a nanobind function in a Python-function-like callable: exact __doc__,
// __name__, __qualname__ and __module__, and binding through the descriptor
// protocol to an ordinary bound method (so `a.f == a.f`, `a.f.__self__`).
nb::object wrap_function(nb::handle func, const char *name, const std::string &qualname,
                         nb::handle module_name, const char *doc);

// Give a wrapped function the signature of a Python definition, for example
// "(self, address: int = 0, logger: Optional[logging.Logger] = None) -> None":
// inspect.signature() then reports it and __annotations__ holds the annotations
// as strings (they are not evaluated); defaults are evaluated once, here, with
// the builtins only.
void set_signature(nb::handle fn, const char *text);
// The same, with the defaults evaluated with the builtins and `names` (a dict
// such as {"nan": <the module's nan>}), so that a default is the very object
// the call uses.
void set_signature(nb::handle fn, const char *text, nb::handle names);

// A module-level function with an exact docstring.
template <typename F, typename... Extra>
nb::object make_function(nb::handle module, const char *name, F &&f, const char *doc, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    nb::object w = wrap_function(fn, name, name, module.attr("__name__"), doc);
    nb::setattr(module, name, w);
    return w;
}

// Assembles a Python class with `type(name, bases, namespace)`.  Members are
// added in definition order; methods receive `self` as their first argument
// and may name their other arguments with vkl::arg.  `doc(text)` sets the
// docstring of the member defined last.
class ClassBuilder {
public:
    ClassBuilder(const char *name, nb::handle module_name, const char *qualname = nullptr,
                 const char *doc = nullptr);

    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return def_bound(name, "self", Kind::Method, std::forward<F>(f), extra...);
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return add(name, wrap(fn, name), Kind::Static);
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        return def_bound(name, "cls", Kind::Class, std::forward<F>(f), extra...);
    }
    // Read-only property; `getter(self)`.
    template <typename F>
    ClassBuilder &def_property_readonly(const char *name, F &&getter) {
        nb::object fget = wrap(nb::cpp_function(std::forward<F>(getter), nb::name(name)), name);
        return add(name, fget, Kind::Property);
    }
    // Read-write property; `getter(self)`, `setter(self, value)`.  The setter
    // accepts any value, None included: it applies the argument rules itself.
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter) {
        nb::object fget = wrap(nb::cpp_function(std::forward<G>(getter), nb::name(name), nb::arg("self")), name);
        nb::object fset =
            wrap(nb::cpp_function(std::forward<S>(setter), nb::name(name), nb::arg("self"), arg("value")), name);
        return add(name, fget, Kind::Property, fset);
    }
    ClassBuilder &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        last_ = nullptr;
        return *this;
    }
    ClassBuilder &doc(const char *text);
    // Signature (see set_signature) of the member defined last; for a property,
    // of its getter.  This is how every built class attaches its signatures:
    // beside the member, with its docstring.
    ClassBuilder &signature(const char *text);
    // Names the defaults of later signatures may use besides the builtins.
    ClassBuilder &signature_names(nb::dict names) {
        signature_names_ = std::move(names);
        return *this;
    }

    nb::dict &ns() { return ns_; }
    const std::string &qualname() const { return qualname_; }
    nb::handle module_name() const { return module_name_; }

    // Create the class; default base is `object`.
    nb::object finish(nb::handle bases = nb::handle());

private:
    enum class Kind { Method, Static, Class, Property };
    // A method or class method: when the other arguments are named, the
    // first (the instance or the class) is named `first` beside them, as
    // nanobind wants every argument named or none.
    template <typename F, typename... Extra>
    ClassBuilder &def_bound(const char *name, const char *first, Kind kind, F &&f, const Extra &...extra) {
        nb::object fn;
        if constexpr (has_args_v<Extra...>)
            fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg(first), extra...);
        else
            fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return add(name, wrap(fn, name), kind);
    }
    nb::object wrap(nb::handle fn, const char *name);
    ClassBuilder &add(const char *name, nb::object fn, Kind kind, nb::object fset = nb::object());

    std::string name_;
    std::string qualname_;
    nb::object module_name_;
    nb::dict ns_;
    const char *last_ = nullptr;
    nb::object last_fn_;
    Kind last_kind_ = Kind::Method;
    nb::object last_fset_;
    nb::dict signature_names_;
};

// A plain enum.Enum subclass built with the functional API, with the given
// module, qualified name and docstring; members in the order given.
nb::object make_enum(const char *name, nb::handle module_name, const std::string &qualname,
                     const char *doc, std::initializer_list<std::pair<const char *, long long>> members);

} // namespace vkl
