// Command encoding and sending: the payloads built from the operations'
// arguments, and the one road every command leaves by, the instance's
// `_send_VKL_common` (run in place when it is this class's own).
#pragma once

#include "real/state.hpp"

#include <cstddef>
#include <cstdint>

namespace vkl::real {

// What the class `t` holds of the name every command leaves through, learnt
// again only when it changed since, or when another class is asked about.
CommandFacts command_facts(State &S, PyTypeObject *t);

// One look at the actuator for a command: its class's facts and its instance
// dictionary.  Taken again once Python code may have run.
struct ActuatorLook {
    CommandFacts facts;
    nb::object dict;
    ActuatorLook(State &S, nb::handle self);
    ActuatorLook(ActuatorLook &&) = default;
    ActuatorLook &operator=(ActuatorLook &&) = default;
};

// Every command leaves through the instance's `_send_VKL_common`.
nb::object send_common(State &S, nb::handle self, nb::handle msg, nb::handle high_speed_candidate);

// self._send_VKL_common(payload[, high_speed_candidate=True]), the payload
// being the list `list` or else the `n` bytes at `bytes`.  When the
// attribute is this class's own method bound to `self`, its body runs here
// directly; any other object found there (an override, a replacement on the
// instance) is called with a list.  `look` is of `self` as it stands now.
void send(State &S, nb::handle self, const ActuatorLook &look, nb::handle list, const uint8_t *bytes, size_t n,
          bool high_speed_candidate);
void send(State &S, nb::handle self, nb::handle payload, bool high_speed_candidate = false);
void send_bytes(State &S, nb::handle self, const uint8_t *bytes, size_t n, bool high_speed_candidate = false);
void send_action(State &S, nb::handle self, long action);

[[noreturn]] void raise_f32_overflow();
// "<f" of an arbitrary object, as struct.pack gives it.
void pack_f32_object(State &S, nb::handle v, uint8_t *out);
// "<I" of an arbitrary object, as struct.pack gives it.
void pack_u32_object(State &S, nb::handle v, uint8_t *out);

// Switch to `mode` unless the cached mode is it; `look` is taken again.
void ensure_mode(State &S, nb::handle self, nb::handle mode, ActuatorLook &look);

// A setpoint command: every value converted first, the mode ensured, then the
// action id and the values packed as single-precision floats.
template <size_t N>
void setpoint(State &S, nb::handle self, nb::handle mode, long action, const nb::handle (&args)[N]) {
    double values[N];
    for (size_t i = 0; i < N; ++i)
        values[i] = arg_float(args[i]);
    ActuatorLook look(S, self);
    if (mode.is_valid())
        ensure_mode(S, self, mode, look);
    uint8_t buf[1 + pl::VALUE_SIZE * N];
    if (pl::encode_floats((uint8_t) action, values, N, buf) >= 0)
        raise_f32_overflow();
    send(S, self, look, nb::handle(), buf, sizeof buf, true);
}

// [action, element.value for each element of `elements`]
nb::list id_payload(State &S, long action, nb::handle elements);

void set_parameters(State &S, nb::handle self, nb::handle parameters_arg);
void set_feedback_rate(State &S, nb::handle self, nb::handle rate);
void set_feedback_items(State &S, nb::handle self, nb::handle items);

} // namespace vkl::real
