/*
 * Builds Python classes, functions and enums for the extension modules at run time. wrap_function
 * puts a native callable inside a garbage-collected heap type that forwards calls by vectorcall
 * and binds to instances as a Python function does, carrying its own name, qualname, module, doc,
 * dict and weak references. ClassBuilder gathers members into a namespace dict, wrapping each as
 * staticmethod, classmethod or property as asked; signature() and doc() apply to the member added
 * last, and finish() hands the namespace to type(). set_signature compiles a stub def from text to
 * attach an inspect signature and annotations, and make_enum goes through the enum module's
 * functional API.
 */
#include "core/py/classes.hpp"

#include "core/py/args.hpp"
#include "core/py/entry.hpp"

#include <structmember.h>

namespace vkl {

nb::object builtins() {
    return nb::module_::import_("builtins");
}

// ---- function wrapper ------------------------------------------------------
namespace {

// The vectorcall pointer, dict and weak list are located by the offsets published in vf_members,
// which is how Py_TPFLAGS_HAVE_VECTORCALL finds the pointer.
struct VklFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    PyObject *weakrefs;
};

PyObject *vf_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // Arguments, the offset flag in nargsf and keyword names are passed to the wrapped callable
    // unchanged.
    return PyObject_Vectorcall(((VklFunction *) self)->func, args, nargsf, kwnames);
}

PyObject *vf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from a class (obj null or None) the function is returned itself; read from an instance
    // it becomes a bound method with the instance as first argument.
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int vf_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (VklFunction *) self;
    // Each instance of a heap type holds a reference to its type, released in vf_dealloc, so the
    // type is visited too; the weak list is not a reference and is not visited.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->func);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    return 0;
}

int vf_clear(PyObject *self) {
    auto *f = (VklFunction *) self;
    Py_CLEAR(f->func);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    return 0;
}

void vf_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked first so the collector never sees a half-cleared object; the type reference is
    // dropped last because tp_free is read from it.
    PyObject_GC_UnTrack(self);
    if (((VklFunction *) self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    vf_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *vf_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U>", ((VklFunction *) self)->qualname);
}

// Each function's own __module__ is served here rather than by a member
// descriptor: a heap type reports whatever its dict holds under __module__ as
// its own module, and tools that read type(f).__module__ (stub generators,
// pickling, help()) need a text there, "vkl_api", as the interpreter's function
// type has.
bool is_module_name(PyObject *name) {
    // Interned once and kept for the process; a name equal but not identical is compared by value.
    static PyObject *key = PyUnicode_InternFromString("__module__");
    return name == key || (PyUnicode_Check(name) && PyUnicode_Compare(name, key) == 0);
}

PyObject *vf_getattro(PyObject *self, PyObject *name) {
    if (is_module_name(name)) {
        PyObject *m = ((VklFunction *) self)->module;
        // After __module__ is deleted the field is null and reads raise AttributeError.
        if (!m) {
            PyErr_SetString(PyExc_AttributeError, "__module__");
            return nullptr;
        }
        return Py_NewRef(m);
    }
    return PyObject_GenericGetAttr(self, name);
}

int vf_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (is_module_name(name)) {
        auto *f = (VklFunction *) self;
        // Deleting an absent __module__ is an AttributeError; assigning stores any object, None
        // included.
        if (!value && !f->module) {
            PyErr_SetString(PyExc_AttributeError, "__module__");
            return -1;
        }
        // Py_XSETREF stores the new value before dropping the old; a null value deletes.
        Py_XSETREF(f->module, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// __doc__ uses T_OBJECT so a null field reads as None.
PyMemberDef vf_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(VklFunction, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(VklFunction, dict), Py_READONLY, nullptr},
    // Weak references, as for Python functions (weakref.WeakMethod of a bound method).
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(VklFunction, weakrefs), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(VklFunction, name), 0, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(VklFunction, qualname), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(VklFunction, doc), 0, nullptr},
    {"__wrapped_native__", Py_T_OBJECT_EX, offsetof(VklFunction, func), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot vf_slots[] = {
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) entry<vf_descr_get>},
    {Py_tp_traverse, (void *) entry<vf_traverse>},
    {Py_tp_clear, (void *) entry<vf_clear>},
    {Py_tp_dealloc, (void *) entry<vf_dealloc>},
    {Py_tp_repr, (void *) entry<vf_repr>},
    {Py_tp_members, (void *) vf_members},
    {Py_tp_getattro, (void *) entry<vf_getattro>},
    {Py_tp_setattro, (void *) entry<vf_setattro>},
    {0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets a method call on an instance pass self directly without making
// the bound method.
PyType_Spec vf_spec = {"vkl_api.function", sizeof(VklFunction), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR,
                       vf_slots};

PyTypeObject *vf_type() {
    static PyTypeObject *tp = nullptr;
    // Created on first use and kept for the process; a failure caches nothing, so the next call
    // tries again.
    if (!tp) {
        tp = (PyTypeObject *) PyType_FromSpec(&vf_spec);
        if (!tp)
            raise_pending();
    }
    return tp;
}

} // namespace

nb::object wrap_function(nb::handle func, const char *name, const std::string &qualname, nb::handle module_name,
                         const char *doc) {
    PyTypeObject *tp = vf_type();
    // PyObject_GC_New leaves the fields unset, so every one is filled before tracking lets the
    // collector see the object.
    auto *f = PyObject_GC_New(VklFunction, tp);
    if (!f)
        raise_pending();
    f->vectorcall = entry<vf_vectorcall>;
    f->func = Py_NewRef(func.ptr());
    f->name = PyUnicode_FromString(name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track((PyObject *) f);
    return nb::steal((PyObject *) f);
}

void set_signature(nb::handle fn, const char *text) { set_signature(fn, text, nb::handle()); }

void set_signature(nb::handle fn, const char *text, nb::handle names) {
    nb::object b = builtins();
    // For text "(x: int, y=0) -> float" this compiles "def _signature(x: int, y=0) -> float:" with
    // a body of pass.
    std::string src = std::string("def _signature") + text + ":\n    pass\n";
    // The annotations future flag keeps annotation text unevaluated, so named types need not exist
    // in the namespace; the final True keeps this file's own future flags out of the compile.
    nb::object flag = nb::module_::import_("__future__").attr("annotations").attr("compiler_flag");
    nb::object code = b.attr("compile")(nb::str(src.c_str()), "<signature>", "exec", flag, true);
    nb::dict ns;
    // The names given become the stub's globals, for default values that refer to them.
    if (names.is_valid())
        ns.update(names);
    ns["__builtins__"] = b;
    b.attr("exec")(code, ns);
    nb::object stub = ns["_signature"];
    nb::setattr(fn, "__signature__", nb::module_::import_("inspect").attr("signature")(stub));
    nb::setattr(fn, "__annotations__", stub.attr("__annotations__"));
}

ClassBuilder &ClassBuilder::signature(const char *text) {
    // last_ is null until add() has run once.
    if (!last_)
        raise(PyExc_RuntimeError, "ClassBuilder::signature without a member");
    set_signature(last_fn_, text, signature_names_);
    return *this;
}

ClassBuilder::ClassBuilder(const char *name, nb::handle module_name, const char *qualname, const char *doc)
    : name_(name), qualname_(qualname ? qualname : name), module_name_(nb::borrow(module_name)) {
    // type() reads __module__, __qualname__ and __doc__ from this namespace.
    ns_["__module__"] = module_name;
    ns_["__qualname__"] = nb::str(qualname_.c_str());
    if (doc)
        ns_["__doc__"] = nb::str(doc);
}

nb::object ClassBuilder::wrap(nb::handle fn, const char *name) {
    // A member "append" of a class with qualname "Log" gets "Log.append".
    return wrap_function(fn, name, qualname_ + "." + name, module_name_, nullptr);
}

ClassBuilder &ClassBuilder::add(const char *name, nb::object fn, Kind kind, nb::object fset) {
    nb::object member;
    switch (kind) {
    case Kind::Method: member = fn; break;
    case Kind::Static: member = builtins().attr("staticmethod")(fn); break;
    case Kind::Class: member = builtins().attr("classmethod")(fn); break;
    case Kind::Property:
        // Without a setter the property gets None, so it is read-only.
        member = builtins().attr("property")(fn, fset.is_valid() ? fset : nb::object(nb::none()));
        break;
    }
    ns_[name] = member;
    last_ = name;
    last_fn_ = fn;
    last_kind_ = kind;
    last_fset_ = fset;
    return *this;
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    if (!last_)
        raise(PyExc_RuntimeError, "ClassBuilder::doc without a member");
    // The doc is set on the function itself; a property is then rebuilt with the doc passed
    // explicitly, while other kinds are re-added so their staticmethod or classmethod wrapper is
    // rebuilt around the function.
    nb::setattr(last_fn_, "__doc__", nb::str(text));
    if (last_kind_ == Kind::Property)
        ns_[last_] = builtins().attr("property")(last_fn_, last_fset_.is_valid() ? last_fset_ : nb::object(nb::none()),
                                                 nb::none(), nb::str(text));
    else
        add(last_, last_fn_, last_kind_, last_fset_);
    return *this;
}

nb::object ClassBuilder::finish(nb::handle bases) {
    // With no bases given, the class derives from object alone.
    nb::object b = bases ? nb::borrow(bases) : nb::object(nb::make_tuple(builtins().attr("object")));
    return builtins().attr("type")(nb::str(name_.c_str()), b, ns_);
}

nb::object make_enum(const char *name, nb::handle module_name, const std::string &qualname, const char *doc,
                     std::initializer_list<std::pair<const char *, long long>> members) {
    nb::object enum_cls = nb::module_::import_("enum").attr("Enum");
    nb::list items;
    // Each member becomes a (name, int value) pair for the functional API.
    for (auto &m : members)
        items.append(nb::make_tuple(nb::str(m.first), nb::int_(m.second)));
    // Passing module and qualname lets the enum report where it is defined instead of having that
    // inferred from the calling frame.
    nb::object e = enum_cls(nb::str(name), items, nb::arg("module") = module_name,
                            nb::arg("qualname") = nb::str(qualname.c_str()));
    if (doc)
        nb::setattr(e, "__doc__", nb::str(doc));
    return e;
}

} // namespace vkl
