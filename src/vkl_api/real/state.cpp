/*
 * Builds the State the actuator operations share, once at import. It reads the base class's
 * enumerations and indexes Items, Parameters and Mode by byte wire value. It also caches action
 * and reply ids both as C longs and as int objects, and interns the attribute names. The module
 * must already define KavrelActuatorBase and expose struct, since a missing attribute raises here
 * and fails the import. The real class, send function, item hashes and send entry are not set
 * here.
 */
#include "real/state.hpp"

#include "real/maps.hpp"

#include <iterator>
#include <type_traits>
#include <utility>

namespace vkl::real {

namespace {

// Reads the member's value and casts it to a long; nb::cast raises if the value cannot convert.
long action_value(nb::handle actions, const char *name) {
    return nb::cast<long>(actions.attr(name).attr("value"));
}

// The interned attribute names of the module: one row per name, each read
// through its field by every operation.
const NameRow<State> kNames[] = {
    {&State::n_time, "time"},
    {&State::n_sleep, "sleep"},
    {&State::n_max_parameters_per_request, "VKL_MAX_PARAMETERS_PER_REQUEST"},
    {&State::n_max_feedback_items_per_request, "VKL_MAX_FEEDBACK_ITEMS_PER_REQUEST"},
    {&State::n_max_feedback_rate, "MAX_FEEDBACK_RATE_ALLOWED_HZ"},
    {&State::n_adapter, "_adapter"},
    {&State::n_address, "address"},
    {&State::n_can_high_speed, "can_high_speed"},
    {&State::n_current_mode, "_current_mode"},
    {&State::n_feedback, "feedback"},
    {&State::n_low_feedback, "low_feedback"},
    {&State::n_parameters, "parameters"},
    {&State::n_got_parameters, "got_parameters"},
    {&State::n_got_pong, "_got_pong"},
    {&State::n_connected, "_connected"},
    {&State::n_feedback_callback, "_feedback_callback"},
    {&State::n_error_callback, "error_callback"},
    {&State::n_logger, "logger"},
    {&State::n_model, "model"},
    {&State::n_firmware_version, "firmware_version"},
    {&State::n_models_names, "MODELS_NAMES"},
    {&State::n_send_common, "_send_VKL_common"},
    {&State::n_send_vkl, "send_VKL"},
    {&State::n_change_mode, "change_mode"},
    {&State::n_change_address, "change_address"},
    {&State::n_get_parameters, "get_parameters"},
    {&State::n_set_parameters, "set_parameters"},
    {&State::n_send_ping, "send_ping"},
    {&State::n_stop, "stop"},
    {&State::n_set_feedback_rate, "set_feedback_rate"},
    {&State::n_set_feedback_items, "set_feedback_items"},
    {&State::n_get_items_blocking, "get_items_blocking"},
    {&State::n_set_home_position, "set_home_position"},
    {&State::n_is_valid_address, "is_valid_actuator_address"},
    {&State::n_parse_parameters, "_KavrelActuatorReal__parse_parameters"},
    {&State::n_parse_errors, "_KavrelActuatorReal__parse_errors"},
    {&State::n_parse_firmware, "_parse_firmware_version"},
    {&State::n_can_callback, "_can_callback"},
    {&State::n_set_callback, "set_callback"},
    {&State::n_remove_callback, "remove_callback"},
    {&State::n_close, "close"},
    {&State::n_port, "_port"},
    {&State::n_connect, "connect"},
    {&State::n_value, "value"},
    {&State::n_update, "update"},
    {&State::n_error, "error"},
    {&State::n_warning, "warning"},
};

} // namespace

StateP make_state(nb::module_ &m) {
    auto s = std::make_shared<State>();
    State &S = *s;
    // Holding the module's namespace dict lets names read at call time, such as time, sleep and
    // the request limits, see any later reassignment.
    S.g = nb::borrow<nb::dict>(m.attr("__dict__"));
    S.base_cls = m.attr("KavrelActuatorBase");
    S.Mode = S.base_cls.attr("Mode");
    S.Rates = S.base_cls.attr("Rates");
    S.VKL_Items = S.base_cls.attr("VKL_Items");
    S.VKL_Parameters = S.base_cls.attr("VKL_Parameters");
    nb::object actions = S.base_cls.attr("_VKL_Actions");
    nb::object other = S.base_cls.attr("_VKL_Other");

    nb::list item_values;
    // The item values are also kept as a list, for classify's scan of ids that do not fit a byte.
    index_members(S.VKL_Items, S.item_member, &S.items_beyond_byte, &item_values);
    S.item_values = item_values;
    // All 256 slots get a kind by value, including slots with no member, so a lookup never reads
    // an unset kind.
    for (size_t i = 0; i < std::size(S.item_kind); ++i)
        S.item_kind[i] = pl::feedback_value_kind((long) i);
    index_members(S.VKL_Parameters, S.param_member, &S.params_beyond_byte);
    index_members(S.Mode, S.mode_member, &S.modes_beyond_byte);
    // Every parameter member, in the enumeration's iteration order.
    S.params_all = nb::list(S.VKL_Parameters);

    S.mode_torque = S.Mode.attr("TORQUE");
    S.mode_speed = S.Mode.attr("SPEED");
    S.mode_position = S.Mode.attr("POSITION");
    S.mode_impedance = S.Mode.attr("IMPEDANCE");
    S.rates_disabled = S.Rates.attr("DISABLED");
    S.p_mode = S.VKL_Parameters.attr("MODE");
    S.p_vkl_address = S.VKL_Parameters.attr("VKL_ADDRESS");
    S.p_can_high_speed = S.VKL_Parameters.attr("CAN_HIGH_SPEED");

    // Each row binds a long field to an _VKL_Actions member name; a name the class lacks raises
    // and aborts the import.
    const std::pair<long State::*, const char *> action_rows[] = {
        {&State::a_start, "START"},
        {&State::a_stop, "STOP"},
        {&State::a_change_mode, "CHANGE_MODE"},
        {&State::a_change_setpoint, "CHANGE_SETPOINT"},
        {&State::a_sp_torque, "CHANGE_SETPOINT_TORQUE"},
        {&State::a_sp_speed, "CHANGE_SETPOINT_SPEED"},
        {&State::a_sp_position, "CHANGE_SETPOINT_POSITION"},
        {&State::a_sp_impedance, "CHANGE_SETPOINT_IMPEDANCE"},
        {&State::a_sp_speed_internal, "CHANGE_SETPOINT_SPEED_INTERNAL"},
        {&State::a_sp_position_internal, "CHANGE_SETPOINT_POSITION_INTERNAL"},
        {&State::a_feedback_rate, "SET_FEEDBACK_HIGH_RATE"},
        {&State::a_feedback_items, "SET_FEEDBACK_HIGH_ITEMS"},
        {&State::a_reset_encoder, "RESET_ENCODER_POSITION"},
        {&State::a_set_parameters, "SET_PARAMETERS"},
        {&State::a_get_parameters, "GET_PARAMETERS"},
        {&State::a_torque_performance, "SET_TORQUE_PERFORMANCE"},
        {&State::a_speed_performance, "SET_SPEED_PERFORMANCE"},
        {&State::a_get_items, "GET_ITEMS"},
        {&State::a_save, "SAVE"},
        {&State::a_ping, "PING"},
        {&State::a_blink, "BLINK"},
        {&State::a_bootloader, "ENTER_BOOTLOADER"},
        {&State::a_clear_config, "DEBUG_CLEAR_CONFIG"},
    };
    for (auto &row : action_rows)
        S.*row.first = action_value(actions, row.second);
    // The reply ids come from _VKL_Other and are compared against record ids in classify.
    S.r_beacon = action_value(other, "BEACON");
    S.r_errors = action_value(other, "ERRORS");
    S.r_parameters = action_value(other, "PARAMETERS");
    S.p_mode_id = nb::cast<long>(S.p_mode.attr("value"));
    // Int objects mirror the long ids, for the equality path taken by ids that are not exact ints.
    S.int_zero = nb::int_(0);
    S.int_beacon = nb::int_(S.r_beacon);
    S.int_errors = nb::int_(S.r_errors);
    S.int_parameters = nb::int_(S.r_parameters);
    S.int_p_mode = nb::int_(S.p_mode_id);
    static constexpr const char *unsigned_names[] = {"FIRMWARE_VERSION", "SERIAL_NUMBER", "DEVICE_MODEL",
                                                     "CONTROL_VERSION"};
    // Keeps the name list and the unsigned_params array the same length at compile time.
    static_assert(std::size(unsigned_names) == std::extent_v<decltype(State::unsigned_params)>);
    for (size_t i = 0; i < std::size(unsigned_names); ++i)
        S.unsigned_params[i] = S.VKL_Parameters.attr(unsigned_names[i]).attr("value");

    S.struct_error = m.attr("struct").attr("error");
    // error_bit and error_text are parallel arrays indexed like ERROR_BITS, which lets
    // parse_errors insert prebuilt key and text objects.
    for (int i = 0; i < pl::ERROR_BIT_COUNT; ++i) {
        S.error_bit[i] = nb::int_(pl::ERROR_BITS[i].bit);
        S.error_text[i] = intern_name(pl::ERROR_BITS[i].description);
    }
    // Poll and pause intervals in seconds, kept as float objects so they pass straight to sleep.
    S.poll_items = nb::float_(0.005);
    S.poll_parameters = nb::float_(0.01);
    S.pause_bootloader = nb::float_(0.1);
    S.scan_ping_timeout = nb::float_(0.05);

    // Fills every n_ field from its kNames row.
    intern_names(S, kNames);
    // Single-name tuples used as the kwnames of vectorcalls.
    S.kw_high_speed_candidate = nb::make_tuple(intern_name("high_speed_candidate"));
    S.kw_can_high_speed = nb::make_tuple(intern_name("can_high_speed"));
    S.kw_timeout = nb::make_tuple(intern_name("timeout"));
    // The key under which the serial transport's capsule is looked up in the interpreter dict.
    S.send_entry_key = intern_name(kSendEntryKey);
    return s;
}

} // namespace vkl::real
