"""The simulated actuator's two roads run side by side over one table of scenarios.

Each case drives a started actuator and returns what it saw.  The harness runs it on an
actuator over a plain wrapper (the native road) and on one over another loaded copy of the
same twin behind a ``Proxy`` (the generic road, which the native road must not take), then
compares what each case returned, the exception it ended with (type and text), the
telemetry log, the counters and the feedback the actuator keeps.  Which road ran is the
module's own count of native ticks: it grows by the ticks stepped on the first road only.
"""

import pytest

from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
from virtual_support import Proxy, logs_identical, native_ticks, new_wrapper, paths, ref_paths, same_values  # noqa: F401

I = KavrelActuatorVirtual.VKL_Items
P = KavrelActuatorVirtual.VKL_Parameters
ITEMS = [I.POSITION_FB, I.SPEED_FB, I.TORQUE_FB, I.VBUS]


def _long_run(a):
    return [a.step(load=0.1, steps=500)]


def _lockstep(a):
    # A controller stepping in lockstep with its plant: a new load every tick.
    return [a.step(load=0.002 * k, steps=1) for k in range(200)]


def _few_ticks_through_the_modes(a):
    out = []
    for k in range(60):
        if k == 20:
            a.change_speed_setpoint(8.0, spd_Kp=0.3)
        elif k == 40:
            a.change_torque_setpoint(0.2)
        out.append(a.step(steps=1 + k % 3))
    return out


def _callback_every_tick(a):
    seen = []
    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(lambda addr, fb: seen.append((addr, dict(fb), a._simulation_step_count)))
    return [a.step(steps=150), a.step(steps=1), a.step(steps=1), seen]


def _callback_changes_setpoint_and_items(a):
    seen = []

    def cb(addr, fb):
        seen.append(dict(fb))
        a.change_position_setpoint(fb[I.POSITION_FB] - 0.1)
        if len(seen) == 5:
            a.set_feedback_items([I.TORQUE_FB])

    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(cb)
    return [a.step(steps=40), [a.step(steps=1) for _ in range(10)], seen]


def _callback_steps_again(a):
    inner = []

    def cb(addr, fb):
        if len(inner) < 3:
            inner.append(a.step(load=0.05, steps=1 + len(inner)))

    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(cb)
    return [a.step(steps=20), inner]


def _callback_raises(a):
    seen = []

    def cb(addr, fb):
        seen.append(dict(fb))
        if len(seen) == 7:
            raise ZeroDivisionError("stop here")

    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(cb)
    return [a.step(steps=100)]


def _parameters_and_home_between_calls(a):
    out = [a.step(steps=30)]
    a.set_parameters({P.LIM_TORQUE: 1.0})
    out.append([a.step(steps=1) for _ in range(5)])
    a.set_home_position()
    out.append(a.step(steps=3))
    a.stop()
    out.append([a.step(steps=1) for _ in range(5)])
    return out


def _bad_load(a):
    a.step(steps=5)
    return [a.step(load="heavy", steps=1)]


# (id, case, ticks the case steps on the native road: None where that is not the plain sum
# of its calls, as when it ends in an exception or steps again from its callback;
# the exception the case ends with on both roads)
CASES = [
    ("long run", _long_run, 500, None),
    ("one-tick lockstep", _lockstep, 200, None),
    ("few-tick calls through the modes", _few_ticks_through_the_modes, sum(1 + k % 3 for k in range(60)), None),
    ("callback every tick", _callback_every_tick, 152, None),
    ("callback changes setpoint and items", _callback_changes_setpoint_and_items, 50, None),
    ("callback steps the actuator again", _callback_steps_again, None, None),
    ("callback raises", _callback_raises, None, ZeroDivisionError),
    ("parameters, home and stop between calls", _parameters_and_home_between_calls, 43, None),
    ("load that is not a number", _bad_load, None, TypeError),
]


def observe(twin, case):
    a = KavrelActuatorVirtual(twin, 0x20)
    a.connect()
    a.set_feedback_items(list(ITEMS))
    a.change_position_setpoint(0.5)
    a.start()
    before = native_ticks()
    try:
        result, error = case(a), None
    except Exception as e:  # compared between the roads, whatever it is
        result, error = None, (type(e), str(e))
    return {"actuator": a, "result": result, "error": error, "native": native_ticks() - before,
            "count": a._simulation_step_count, "time": a.get_sim_time(6)}


def same_results(x, y):
    if isinstance(x, list) and isinstance(y, list):
        return len(x) == len(y) and all(same_results(p, q) for p, q in zip(x, y))
    if isinstance(x, tuple) and isinstance(y, tuple):
        return len(x) == len(y) and all(same_results(p, q) for p, q in zip(x, y))
    if isinstance(x, dict) and isinstance(y, dict):
        return same_values(x, y)
    return x == y


@pytest.mark.parametrize("case, ticks, raises", [pytest.param(c, t, r, id=i) for i, c, t, r in CASES])
def test_both_roads_alike(paths, case, ticks, raises):
    native = observe(new_wrapper(paths), case)
    generic = observe(Proxy(new_wrapper(paths)), case)
    assert generic["native"] == 0
    if ticks is None:
        assert native["native"] > 0
    else:
        assert native["native"] == ticks
    assert native["error"] == generic["error"]
    assert (native["error"] and native["error"][0]) is raises
    assert same_results(native["result"], generic["result"])
    assert native["count"] == generic["count"] and native["time"] == generic["time"]
    a, b = native["actuator"], generic["actuator"]
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
    assert same_values(a.feedback, b.feedback) and same_values(a._latest_feedback, b._latest_feedback)
