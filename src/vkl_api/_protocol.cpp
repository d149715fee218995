// Protocol definitions: frame constants, address and payload checks, the
// address-and-flags word and the CAN identifier.
#include "core/plain/protocol.hpp"
#include "core/plain/shared_docs.hpp"
#include "core/py/pyutil.hpp"

namespace nb = nanobind;
using namespace vkl;

namespace {

// Compare a Python int against a range without overflowing on huge values.
bool in_range(nb::handle v, long long lo, long long hi) {
    // PyLong_AsLongLongAndOverflow does not raise for an int too large for long long; it sets
    // `overflow` instead. A huge value such as 2**70 therefore counts as out of range rather than
    // raising.
    int overflow = 0;
    // A result of -1 is both a real value and the error marker, so only a pending Python error
    // turns it into an exception.
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred())
        raise_pending();
    // Overflow in either direction means the value lies outside any long long range, so it is
    // outside [lo, hi] too.
    if (overflow)
        return false;
    return x >= lo && x <= hi;
}

// ---- address and payload checks --------------------------------------------------
bool is_valid_vkl_address(nb::handle can_id) {
    // ADDRESS_MASK doubles as the largest address, so the accepted range is 0 to ADDRESS_MASK
    // inclusive. The docstring gives 0 to 0x3FFF.
    nb::object a = arg_int(can_id, "can_id");
    return in_range(a, 0, proto::ADDRESS_MASK);
}

bool is_valid_vkl_payload(nb::handle payload) {
    // PyObject_Size returns -1 and sets an error for objects without a length. Only the length is
    // judged: an empty payload is valid and the element values are never looked at.
    Py_ssize_t n = PyObject_Size(payload.ptr());
    if (n < 0)
        raise_pending();
    return n <= proto::MAX_PAYLOAD_SIZE;
}

bool is_valid_actuator_address(nb::handle address) {
    nb::object a = arg_int(address, "address");
    // Both bounds are inclusive, so ACTUATOR_ADDRESS_MIN and ACTUATOR_ADDRESS_MAX themselves are
    // valid.
    return in_range(a, proto::ACTUATOR_ADDRESS_MIN, proto::ACTUATOR_ADDRESS_MAX);
}

// ---- identifier and address-and-flags word ------------------------------------------
nb::object build_vlk_identifier(nb::handle source, nb::handle destination) {
    nb::object s = arg_int(source, "source");
    nb::object d = arg_int(destination, "destination");
    // An out-of-range address yields None rather than an exception, unlike
    // build_usb_address_flags, which raises ValueError. Both checks run before conversion, so the
    // PyLong_AsLongLong calls below cannot overflow.
    if (!in_range(s, 0, proto::ADDRESS_MASK) || !in_range(d, 0, proto::ADDRESS_MASK))
        return nb::none();
    // The source is shifted left by CAN_ID_SOURCE_SHIFT and the destination fills the low bits.
    // With a shift of k, source 1 and destination 2 give (1 << k) | 2.
    long long id = (PyLong_AsLongLong(s.ptr()) << proto::CAN_ID_SOURCE_SHIFT) | PyLong_AsLongLong(d.ptr());
    return nb::int_(id);
}

// An address outside the 14-bit field would spill into the flag bits (0x4000
// would read back as address 0 with the priority bit set), so it is refused.
nb::object build_usb_address_flags(nb::handle address, nb::handle priority, nb::handle can_high_speed) {
    nb::object a = arg_int(address, "address");
    // The range check comes before any flag is ORed in, so the address can never reach bits 14 and
    // 15.
    if (!in_range(a, 0, proto::ADDRESS_MASK))
        raise(PyExc_ValueError, "address " + py_str(a) + " does not fit the 14-bit address field");
    long long word = PyLong_AsLongLong(a.ptr());
    // The flags are judged by Python truthiness, so 1, "yes" or a non-empty list all set the bit.
    if (truth(priority))
        word |= proto::PRIORITY_BIT;
    if (truth(can_high_speed))
        word |= proto::HIGH_SPEED_BIT;
    // For example, address 0x12 with priority set and high speed clear gives 0x4012. Both flags
    // set give 0xC012.
    return nb::int_(word);
}

nb::tuple parse_usb_address_flags(nb::handle address_and_flags) {
    // The flag positions are fixed at bits 14 and 15, and bits above 15 are dropped. For example,
    // 0xC012 splits into (0x12, 1, 1) and 0x0012 into (0x12, 0, 0).
    long long w = arg_int_ll(address_and_flags, "address_and_flags");
    return nb::make_tuple(nb::int_(w & proto::ADDRESS_MASK), nb::int_((w >> 14) & 1), nb::int_((w >> 15) & 1));
}

// ---- bindings -------------------------------------------------------------------------
void bind_constants(nb::module_ &m) {
    // Each protocol constant is exported under a VKL_-prefixed module attribute, so Python code
    // reads the same values the C++ side uses.
    m.attr("VKL_USB_MSG_START_BYTE") = proto::START_BYTE;
    m.attr("VKL_USB_MSG_HEADER_LENGTH") = proto::HEADER_LENGTH;
    m.attr("VKL_USB_MAX_PAYLOAD_SIZE") = proto::MAX_PAYLOAD_SIZE;
    m.attr("VKL_USB_CRC_MAGIC_NUMBER") = proto::CRC_MAGIC_NUMBER;
    m.attr("VKL_ACTUATOR_ADDRESS_MAX") = proto::ACTUATOR_ADDRESS_MAX;
    m.attr("VKL_MAX_FEEDBACK_ITEMS_PER_REQUEST") = proto::MAX_FEEDBACK_ITEMS_PER_REQUEST;
    m.attr("VKL_MAX_PARAMETERS_PER_REQUEST") = proto::MAX_PARAMETERS_PER_REQUEST;
}

// Functions with exact docstrings and the signatures of Python definitions
// (nanobind's own function objects offer inspect.signature no signature).
void bind_checks(nb::module_ &m) {
    // set_signature replaces the text signature so that inspect.signature and help() show the
    // Python-style form given last.
    set_signature(make_function(m, "is_valid_vkl_address", &is_valid_vkl_address,
                                "True when the address fits the 14-bit address field (0 to 0x3FFF).\n\n"
                                "Parameters\n"
                                "----------\n"
                                "can_id : int\n"
                                "    The address; another number is converted with int().\n\n"
                                "Raises\n"
                                "------\n"
                                "TypeError\n"
                                "    `can_id` is not a number.",
                                arg("can_id")),
                  "(can_id: int) -> bool");
    set_signature(make_function(m, "is_valid_vkl_payload", &is_valid_vkl_payload,
                                "True when a payload of this length may be sent.\n\n"
                                "Parameters\n"
                                "----------\n"
                                "payload : list of int\n"
                                "    The payload; only its length is judged: at most\n"
                                "    ``VKL_USB_MAX_PAYLOAD_SIZE`` bytes.\n\n"
                                "Raises\n"
                                "------\n"
                                "TypeError\n"
                                "    `payload` has no length.",
                                arg("payload")),
                  "(payload: list[int]) -> bool");
    set_signature(make_function(m, "is_valid_actuator_address", &is_valid_actuator_address,
                                "True for actuator addresses 0x10 to 0x3FFE.\n\n"
                                "Parameters\n"
                                "----------\n"
                                "address : int\n"
                                "    The address; another number is converted with int().\n\n"
                                DOC_RAISES_ADDRESS_NOT_NUMBER,
                                arg("address")),
                  "(address: int) -> bool");
}

void bind_codecs(nb::module_ &m) {
    // The signature promises Optional[int] because out-of-range addresses return None instead of
    // raising.
    set_signature(make_function(m, "build_vlk_identifier", &build_vlk_identifier,
                                "CAN identifier for a message from `source` to `destination`, or None when either "
                                "address does not fit the 14-bit field.\n\n"
                                "Parameters\n"
                                "----------\n"
                                "source, destination : int\n"
                                "    VKL addresses; other numbers are converted with int().\n\n"
                                "Raises\n"
                                "------\n"
                                "TypeError\n"
                                "    An address is not a number.",
                                arg("source"), arg("destination")),
                  "(source: int, destination: int) -> Optional[int]");
    // The flags are keyword-only after nb::kw_only(), so a call such as build_usb_address_flags(5,
    // True) is rejected.
    set_signature(make_function(m, "build_usb_address_flags", &build_usb_address_flags,
                                "Address-and-flags word: address in bits 0-13, priority in bit 14, CAN high speed "
                                "in bit 15.\n\n"
                                "Parameters\n"
                                "----------\n"
                                "address : int\n"
                                "    VKL address, 0 to 0x3FFF; another number is converted with int().\n"
                                "priority, can_high_speed : bool, optional\n"
                                "    The two flags, taken by their truth values (default False).\n\n"
                                "Returns\n"
                                "-------\n"
                                "int\n"
                                "    The 16-bit word, 0 to 0xFFFF.\n\n"
                                DOC_RAISES_ADDRESS_NOT_NUMBER "\n"
                                "ValueError\n"
                                "    `address` does not fit the 14-bit field.",
                                arg("address"), nb::kw_only(), arg("priority") = false,
                                arg("can_high_speed") = false),
                  "(address: int, *, priority: bool = False, can_high_speed: bool = False) -> int");
    set_signature(make_function(m, "parse_usb_address_flags", &parse_usb_address_flags,
                                "Split an address-and-flags word into (address, priority bit, high-speed bit).\n\n"
                                "Parameters\n"
                                "----------\n"
                                "address_and_flags : int\n"
                                "    The 16-bit word of a frame header.\n\n"
                                "Returns\n"
                                "-------\n"
                                "tuple of (int, int, int)\n"
                                "    The address (bits 0-13), the priority bit and the high-speed bit.\n\n"
                                "Raises\n"
                                "------\n"
                                "TypeError\n"
                                "    `address_and_flags` is not a number.",
                                arg("address_and_flags")),
                  "(address_and_flags: int) -> tuple[int, int, int]");
}

} // namespace

VKL_MODULE(_protocol, m) {
    // The shared module set-up runs before any attribute is bound.
    module_init_common();
    m.doc() = "VKL protocol definitions: serial frame constants, address checks and codecs.";
    bind_constants(m);
    bind_checks(m);
    bind_codecs(m);
}
