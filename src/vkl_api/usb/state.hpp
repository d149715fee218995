// The transport module's state: what its operations, its polling worker and
// its send entry read, with the attribute and module names interned once.
#pragma once

#include "core/native/send_entry.hpp"
#include "core/native/serial_native.hpp"
#include "core/py/pyutil.hpp"
#include "usb/class_facts.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace vkl::usb {
namespace nb = nanobind;

// Everything the operations need, taken once when the module is imported.
// The polling worker, the at-exit hook and the actuator's send entry may run
// while the interpreter tears the module down, so the state is never freed:
// it lives, like the interpreter's own objects, to the end of the process.
struct State {
    nb::dict g; // module namespace: the names read at call time
    serial_native::PosixPort port;

    nb::object cls, deprecated_cls;
    nb::object live;              // weakref.WeakSet of transports with a started polling thread
    nb::object process_pkt_fn;    // our _process_pkt (function object)
    nb::object is_connected_prop; // our is_connected property
    nb::object send_vkl_fn;       // our send_VKL (function object)
    SendEntry entry{};            // the C-level send entry, published at import
    // Sends by road since the module was loaded: taken by the send entry
    // (send_VKL's body run without a call), or calls of send_VKL itself.
    // For the tests to ask which one ran (only ever touched while the thread
    // holds the interpreter, so plain counts suffice).
    uint64_t entry_sends = 0, method_sends = 0;
    ClassFacts facts;             // of the transport's class (see class_facts)
    DictView dict_view;           // of the last transport's dictionary (see TransportLook)
    NamespaceEntry valid_address_ns, valid_payload_ns, build_ns; // (see namespace_holds)
    nb::object parse_orig, build_orig; // the protocol's own flag-word codecs
    nb::object event_type, rlock_type; // threading.Event, type of threading.RLock()

    // VKL's own checks, as its class holds them, the protocol functions they
    // call and the namespace they read them from (at call time).
    nb::dict vkl_dict;
    nb::object check_id_sm, check_payload_sm, valid_address_orig, valid_payload_orig;

    // attribute and module names, interned once from kNames
    nb::object n_is_connected, n_polling_thread_event, n_flag, n_is_set, n_ser, n_callbacks, n_lock, n_acquire,
        n_release, n_enter, n_exit, n_parse_flags, n_build_flags, n_port_lock, n_close, n_process_pkt,
        n_header_length, n_start_byte, n_max_payload, n_crc_magic, n_threading, n_current_thread, n_polling_thread,
        n_clear, n_logger, n_warning, n_connection_lock, n_check_id, n_check_payload, n_valid_address,
        n_valid_payload, n_struct, n_pack, n_port, n_serial_cls, n_event, n_rlock, n_lock_cls, n_connect,
        n_disconnect, n_is_alive, n_join, n_transport_cls, n_get_port, n_get_ports, n_flush_input, n_flush_output,
        n_in_waiting, n_set, n_thread, n_start, n_add, n_time, n_sleep, n_send_vkl, n_tools, n_list_ports,
        n_comports, n_vid, n_pid, n_device, n_open, n_init, n_super, n_worker, n_port_name;
};

// The state of this import (never freed; see State).  The module namespace
// holds its imports and siblings already.
State &make_state(nb::module_ &m);

} // namespace vkl::usb
