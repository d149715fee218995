/*
 * Builds the transport module's State once per import and never frees it. It interns every
 * attribute and module name from the table below. It then captures the originals that later calls
 * compare against to decide whether they can take the native path: VKL's own checks and the
 * protocol functions they call, the module's flag codecs, and the threading types.
 */
#include "usb/state.hpp"

#include "core/native/seen.hpp"

namespace vkl::usb {

namespace {

// Each row pairs a State member with the text interned into it; the n_ fields are filled from
// these rows by intern_names.
const NameRow<State> kNames[] = {
    {&State::n_is_connected, "is_connected"},
    {&State::n_polling_thread_event, "_polling_thread_event"},
    {&State::n_flag, "_flag"},
    {&State::n_is_set, "is_set"},
    {&State::n_ser, "_ser"},
    {&State::n_callbacks, "callbacks"},
    {&State::n_lock, "lock"},
    {&State::n_acquire, "acquire"},
    {&State::n_release, "release"},
    {&State::n_enter, "__enter__"},
    {&State::n_exit, "__exit__"},
    {&State::n_parse_flags, "parse_usb_address_flags"},
    {&State::n_build_flags, "build_usb_address_flags"},
    {&State::n_port_lock, "_port_lock"},
    {&State::n_close, "close"},
    {&State::n_process_pkt, "_process_pkt"},
    {&State::n_header_length, "_MSG_HEADER_LENGTH"},
    {&State::n_start_byte, "_MSG_START_BYTE"},
    {&State::n_max_payload, "_MAX_PAYLOAD_SIZE"},
    {&State::n_crc_magic, "_CRC_MAGIC_NUMBER"},
    {&State::n_threading, "threading"},
    {&State::n_current_thread, "current_thread"},
    {&State::n_polling_thread, "_polling_thread"},
    {&State::n_clear, "clear"},
    {&State::n_logger, "logger"},
    {&State::n_warning, "warning"},
    {&State::n_connection_lock, "_connection_lock"},
    {&State::n_check_id, "check_vkl_id_range"},
    {&State::n_check_payload, "check_vkl_payload_size"},
    {&State::n_valid_address, "is_valid_vkl_address"},
    {&State::n_valid_payload, "is_valid_vkl_payload"},
    {&State::n_struct, "struct"},
    {&State::n_pack, "pack"},
    {&State::n_port, "_port"},
    {&State::n_serial_cls, "Serial"},
    {&State::n_event, "Event"},
    {&State::n_rlock, "RLock"},
    {&State::n_lock_cls, "Lock"},
    {&State::n_connect, "connect"},
    {&State::n_disconnect, "disconnect"},
    {&State::n_is_alive, "is_alive"},
    {&State::n_join, "join"},
    {&State::n_transport_cls, "VklOverUsb"},
    {&State::n_get_port, "get_port"},
    {&State::n_get_ports, "get_ports"},
    {&State::n_flush_input, "flushInput"},
    {&State::n_flush_output, "flushOutput"},
    {&State::n_in_waiting, "in_waiting"},
    {&State::n_set, "set"},
    {&State::n_thread, "Thread"},
    {&State::n_start, "start"},
    {&State::n_add, "add"},
    {&State::n_time, "time"},
    {&State::n_sleep, "sleep"},
    {&State::n_send_vkl, "send_VKL"},
    {&State::n_tools, "tools"},
    {&State::n_list_ports, "list_ports"},
    {&State::n_comports, "comports"},
    {&State::n_vid, "vid"},
    {&State::n_pid, "pid"},
    {&State::n_device, "device"},
    {&State::n_open, "open"},
    {&State::n_init, "__init__"},
    {&State::n_super, "super"},
    {&State::n_worker, "_polling_thread_worker"},
    {&State::n_port_name, "port"},
};

} // namespace

// The state of this import (never freed; see State).
State &make_state(nb::module_ &m) {
    // Allocated with new and never deleted, so the polling worker, the at-exit hook and the send
    // entry can keep using it while the module is torn down.
    State &S = *new State();
    S.g = nb::borrow<nb::dict>(m.attr("__dict__"));
    // Names are interned first, because every lookup below reads an interned name.
    intern_names(S, kNames);
    serial_native::init_posix_port(S.port, S.g);

    nb::object vkl_cls = m.attr("VKL");
    // VKL's defining module is found through its __module__, so vkl_dict is the namespace VKL's
    // checks read their protocol functions from at call time.
    nb::object vkl_mod = nb::module_::import_(nb::str(vkl_cls.attr("__module__")));
    S.vkl_dict = nb::borrow<nb::dict>(vkl_mod.attr("__dict__"));
    // The check is taken as the class holds it, without running any code, so send_frame can later
    // tell whether the instance still reaches this same object.
    auto own = [&](nb::handle name) { return nb::steal(seen::class_lookup((PyTypeObject *) vkl_cls.ptr(), name.ptr())); };
    // The module's current binding is borrowed, so namespace_holds can later see whether it was
    // replaced.
    auto kept = [&](nb::handle name) { return nb::borrow(dict_get(S.vkl_dict.ptr(), name.ptr())); };
    S.check_id_sm = own(S.n_check_id);
    S.check_payload_sm = own(S.n_check_payload);
    S.valid_address_orig = kept(S.n_valid_address);
    S.valid_payload_orig = kept(S.n_valid_payload);

    // Kept as the protocol's own codecs; flag_word packs natively only while the module global is
    // still build_orig.
    S.parse_orig = m.attr(S.n_parse_flags);
    S.build_orig = m.attr(S.n_build_flags);
    nb::object threading = m.attr(S.n_threading);
    S.event_type = threading.attr(S.n_event);
    // The RLock type comes from an instance, because threading.RLock is a factory function rather
    // than the class itself.
    S.rlock_type = nb::borrow((PyObject *) Py_TYPE(threading.attr(S.n_rlock)().ptr()));
    // A WeakSet, so tracking a transport with a started polling thread does not keep that
    // transport alive.
    S.live = nb::module_::import_("weakref").attr("WeakSet")();
    return S;
}

} // namespace vkl::usb
