/*
 * Builds the twin engine's State from the module namespace once ctypes has been imported into it.
 * It records the foreign-function and Structure base classes and finds the class of ctypes field
 * descriptors with a one-field probe structure. It then fills the table that maps exact ctypes
 * number classes to C types, and the list of return types that the native step path accepts.
 */
#include "engine/state.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace vkl::engine {

nb::object ctypes_mod(State &S) { return module_global(S.g, "ctypes"); }

// The ctypes classes and types the field view recognises.
StateP make_state(nb::module_ &m) {
    auto s = std::make_shared<State>();
    State &S = *s;
    nb::object ctypes = m.attr("ctypes");
    S.g = nb::borrow<nb::dict>(m.attr("__dict__"));
    S.ctypes = ctypes;
    S.cfuncptr = ctypes.attr("_CFuncPtr");
    S.structure = ctypes.attr("Structure");
    {
        nb::dict ns;
        nb::list fields;
        fields.append(nb::make_tuple("x", ctypes.attr("c_int")));
        ns["_fields_"] = fields;
        // A throwaway Structure with one c_int field: reading its class attribute x gives a field
        // descriptor, whose exact class is kept so build_group can tell real field descriptors
        // apart from anything that replaced them.
        nb::object probe = builtins().attr("type")("_FieldProbe", nb::make_tuple(S.structure), ns);
        S.cfield_type = nb::borrow((PyObject *) Py_TYPE(nb::getattr(probe, "x").ptr()));
    }
    // Plain number types a field may have on the native path, by their ctypes
    // class (aliases such as c_int / c_int32 are one class), with the C type
    // taken from the class's type code and size.
    for (const char *n : {"c_double", "c_float", "c_bool", "c_byte", "c_ubyte", "c_short", "c_ushort", "c_int",
                          "c_uint", "c_long", "c_ulong", "c_longlong", "c_ulonglong", "c_int8", "c_uint8",
                          "c_int16", "c_uint16", "c_int32", "c_uint32", "c_int64", "c_uint64", "c_size_t",
                          "c_ssize_t"}) {
        nb::object cls = attr_or_none(ctypes, n);
        if (cls.is_none())
            continue;
        std::string code = utf8_text(nb::getattr(cls, "_type_"));
        long long size = nb::cast<long long>(ctypes.attr("sizeof")(cls));
        CType ct;
        bool ok = true;
        if (code == "d" && size == 8) ct = CType::Double;
        else if (code == "f" && size == 4) ct = CType::Float;
        else if (code == "?" && size == 1) ct = CType::Bool;
        else if (code.size() == 1 && std::string("bhilq").find(code) != std::string::npos)
            ct = size == 1 ? CType::Int8 : size == 2 ? CType::Int16 : size == 4 ? CType::Int32 : CType::Int64;
        else if (code.size() == 1 && std::string("BHILQ").find(code) != std::string::npos)
            ct = size == 1 ? CType::UInt8 : size == 2 ? CType::UInt16 : size == 4 ? CType::UInt32 : CType::UInt64;
        else
            ok = false;
        // A code and size pair that is not recognised leaves ok false, and that class is neither
        // viewed as a field type nor accepted as a return type.
        if (ok && (size == 1 || size == 2 || size == 4 || size == 8)) {
            S.ctype_table.emplace_back(cls.ptr(), ct);
            S.safe_restypes.push_back(cls.ptr());
        }
    }
    // c_void_p is accepted as a step return type even though it is not in the field table.
    S.safe_restypes.push_back(ctypes.attr("c_void_p").ptr());
    return s;
}

} // namespace vkl::engine
