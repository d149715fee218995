// Docstring paragraphs that several modules' bindings carry word for word,
// each written once.  They are string-literal macros so that a binding joins
// them with its own text at compile time, e.g.
//
//     .doc("Switch to speed mode and send a speed setpoint.\n\n"
//          DOC_SPEED_SETPOINT_PARAMETERS "\n"
//          ...)
//
// A fragment ends where its text ends (a parameter entry with its newline, a
// closing Raises section without one); the binding adds the blank line that
// separates it from what follows.
#pragma once

// ---- Raises sections ------------------------------------------------------------------

#define DOC_RAISES_ADDRESS_NOT_NUMBER                                                             \
    "Raises\n"                                                                                    \
    "------\n"                                                                                    \
    "TypeError\n"                                                                                 \
    "    `address` is not a number."

#define DOC_RAISES_TIMEOUT_NOT_REAL                                                               \
    "Raises\n"                                                                                    \
    "------\n"                                                                                    \
    "TypeError\n"                                                                                 \
    "    `timeout` is not a real number."

// ---- the setpoint commands' parameters, as both actuator classes describe them -----------

#define DOC_ARG_TORQUE_SETPOINT "setpoint : float\n    Torque reference, in N*m.\n"
#define DOC_ARG_SPEED_SETPOINT "setpoint : float\n    Speed reference, in rad/s.\n"
#define DOC_ARG_POSITION_SETPOINT "setpoint : float\n    Position reference, in rad.\n"

#define DOC_ARGS_D_AXIS_CURRENT_GAINS                                                             \
    "id_Kp, id_Ki : float, optional\n"                                                            \
    "    d-axis current-loop proportional and integral gains.\n"

#define DOC_ARG_FF_GAIN "FF_gain : float, optional\n    Feed-forward gain.\n"

#define DOC_ARGS_SPEED_LOOP_GAINS                                                                 \
    "spd_Ki, spd_Kp : float, optional\n"                                                          \
    "    Speed-loop integral and proportional gains.\n"

#define DOC_ARG_FF_TORQUE "ref_ff_torque : float, optional\n    Feed-forward torque, in N*m.\n"

// The Parameters sections of change_speed_setpoint, change_position_setpoint
// and change_impedance_setpoint.
#define DOC_SPEED_SETPOINT_PARAMETERS                                                             \
    "Parameters\n"                                                                                \
    "----------\n"                                                                                \
    DOC_ARG_SPEED_SETPOINT DOC_ARG_FF_GAIN DOC_ARGS_SPEED_LOOP_GAINS DOC_ARG_FF_TORQUE

#define DOC_POSITION_SETPOINT_PARAMETERS                                                          \
    "Parameters\n"                                                                                \
    "----------\n"                                                                                \
    DOC_ARG_POSITION_SETPOINT DOC_ARG_FF_GAIN DOC_ARGS_SPEED_LOOP_GAINS                           \
    "pos_Kp : float, optional\n"                                                                  \
    "    Position-loop proportional gain.\n"                                                      \
    DOC_ARG_FF_TORQUE

#define DOC_IMPEDANCE_SETPOINT_PARAMETERS                                                         \
    "Parameters\n"                                                                                \
    "----------\n"                                                                                \
    DOC_ARG_POSITION_SETPOINT DOC_ARG_FF_GAIN                                                     \
    "K_stiff : float, optional\n"                                                                 \
    "    Stiffness, in N*m/rad.\n"                                                                \
    "K_damp : float, optional\n"                                                                  \
    "    Damping, in N*m*s/rad.\n"                                                                \
    "J_imp : float, optional\n"                                                                   \
    "    Virtual inertia, in kg*m^2.\n"                                                           \
    DOC_ARG_FF_TORQUE                                                                             \
    "ref_impedance_spd : float, optional\n"                                                       \
    "    Speed reference, in rad/s.\n"                                                            \
    "ref_impedance_acel : float, optional\n"                                                      \
    "    Acceleration reference, in rad/s^2.\n"
