// The transport's frame writer: send_VKL's body once its arguments are
// taken (the checks, the flag word, the frame bytes and the write to the
// port), shared by the bound method and the C-level send entry.
#pragma once

#include "usb/dispatch.hpp"
#include "usb/state.hpp"

#include <cstddef>
#include <cstdint>

namespace vkl::usb {

// The most payload bytes a frame's length byte can announce.
constexpr size_t kMaxLengthBytePayload = 255;

// The payload of one send: the caller's list, or bytes of which a list is
// made only when Python code is to see one (a replaced check).
struct Payload {
    nb::handle list; // the list given or made
    nb::object made;
    const uint8_t *bytes = nullptr;
    size_t n = 0;

    nb::handle as_list() {
        if (!list.is_valid()) {
            made = steal_or_raise(list_from_bytes(bytes, (Py_ssize_t) n));
            list = made;
        }
        return list;
    }
    size_t size() const { return list.is_valid() ? (size_t) PyList_GET_SIZE(list.ptr()) : n; }
};

// The body of send_VKL once its arguments are taken: `address` passed the
// int rule, the flags are plain booleans; `look` is of `self` as it stands.
bool send_frame(State &S, nb::handle self, TransportLook &look, nb::handle address, Payload &data, bool priority,
                bool hs);

} // namespace vkl::usb
