// The physical actuator's module state: the vocabulary indexed by wire value,
// the action ids, the interned attribute names and the shared constants.
#pragma once

#include "core/native/member_hashes.hpp"
#include "core/native/seen.hpp"
#include "core/native/send_entry.hpp"
#include "core/plain/payload.hpp"
#include "core/py/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>

namespace vkl::real {
namespace nb = nanobind;
namespace pl = vkl::payload;

// Tables indexed by a wire byte.
constexpr long kByteValues = 256;

// What the actuator's class holds of the name every command leaves through
// (see command_facts).
struct CommandFacts {
    bool generic = false;     // attributes are read the ordinary way
    bool send_own = false;    // `_send_VKL_common` is this class's own method
};

// Everything the classes need, captured once when they are built: the
// vocabulary with its members indexed by wire value, interned attribute names
// and the module namespace (for the names read at call time).
struct State {
    nb::dict g;
    nb::object base_cls, real_cls, send_common_fn;
    nb::object Mode, Rates, VKL_Items, VKL_Parameters;

    nb::object item_member[kByteValues];
    MemberHashes item_hashes; // of item_member, for the feedback maps' keys
    pl::ValueKind item_kind[kByteValues] = {};
    nb::object item_values; // list of the member values in definition order
    nb::object param_member[kByteValues];
    nb::object mode_member[kByteValues];
    bool items_beyond_byte = false, params_beyond_byte = false, modes_beyond_byte = false;
    nb::object params_all;

    nb::object mode_torque, mode_speed, mode_position, mode_impedance;
    nb::object rates_disabled, p_mode, p_vkl_address, p_can_high_speed;

    long a_start, a_stop, a_change_mode, a_change_setpoint, a_sp_torque, a_sp_speed, a_sp_position, a_sp_impedance,
        a_sp_speed_internal, a_sp_position_internal, a_feedback_rate, a_feedback_items, a_reset_encoder,
        a_set_parameters, a_get_parameters, a_torque_performance, a_speed_performance, a_get_items, a_save, a_ping,
        a_blink, a_bootloader, a_clear_config;
    long r_beacon, r_errors, r_parameters, p_mode_id;
    nb::object int_zero, int_beacon, int_errors, int_parameters, int_p_mode;
    nb::object unsigned_params[4];

    nb::object struct_error;
    nb::object error_bit[pl::ERROR_BIT_COUNT], error_text[pl::ERROR_BIT_COUNT];
    nb::object poll_items, poll_parameters, pause_bootloader, scan_ping_timeout;

    // module names read at call time, and attribute names, interned once
    // from kNames
    nb::object n_time, n_sleep, n_max_parameters_per_request, n_max_feedback_items_per_request, n_max_feedback_rate;
    nb::object n_adapter, n_address, n_can_high_speed, n_current_mode, n_feedback, n_low_feedback, n_parameters,
        n_got_parameters, n_got_pong, n_connected, n_feedback_callback, n_error_callback, n_logger, n_model,
        n_firmware_version, n_models_names, n_send_common, n_send_vkl, n_change_mode, n_change_address,
        n_get_parameters, n_set_parameters, n_send_ping, n_stop, n_set_feedback_rate, n_set_feedback_items,
        n_get_items_blocking, n_set_home_position, n_is_valid_address, n_parse_parameters, n_parse_errors,
        n_parse_firmware, n_can_callback, n_set_callback, n_remove_callback, n_close, n_port, n_connect, n_value,
        n_update, n_error, n_warning;
    // keyword-name tuples of vectorcalls
    nb::object kw_high_speed_candidate, kw_can_high_speed, kw_timeout;
    // the serial transport's C-level send entry, once published (see send_entry)
    nb::object send_entry_key;
    const SendEntry *send_entry = nullptr;
    // Facts of the actuator class last asked about, while it is as it was
    // when they were learnt.
    seen::Learnt<CommandFacts> command_facts;
};

using StateP = std::shared_ptr<State>;

// The vocabulary of the base class indexed by wire value, the action ids,
// the interned names and the constants the operations share.
StateP make_state(nb::module_ &m);

} // namespace vkl::real
