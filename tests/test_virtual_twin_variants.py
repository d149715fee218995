"""Native and generic stepping give the same results, on every kind of compiled twin.

A plain ``ActuatorWrapper`` of a compiled twin steps on the native road; the same script
run on a twin that the native road must not take (a duck-typed proxy, a replaced
``DT_step``, an overridden ``step``, replaced structures or log series, a subclassed
actuator) must produce identical telemetry, snapshots, callbacks and counters.  Every
twin here is a separate loaded copy, so equal scripts give equal states.  The table of
compiled variants covers the C types a generated twin may give its fields; the module's
native-tick count shows which road a run took.
"""

import math

import pytest

from vkl_api import _twin_engine
from vkl_api._twin_engine import ActuatorWrapper
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
from twins_build import SCALAR_VARIANTS, build_twin
from virtual_support import (LOG_SERIES, Proxy, Struct, bound, logs_identical, native_ticks, new_wrapper,  # noqa: F401
                             paths, ref_paths, running, same_values)

MODEL = "VKL_REF_TWIN"
LOG_PATHS = {n: p.split(".") for n, p in LOG_SERIES if p}

I = KavrelActuatorVirtual.VKL_Items
ITEMS = I
P = KavrelActuatorVirtual.VKL_Parameters


class CountingWrapper(ActuatorWrapper):
    def step(self, ref_value, load=0.0):
        self.__dict__["n"] = self.__dict__.get("n", 0) + 1
        super().step(ref_value, load)


def script(a, *, reconnect=True):
    """Drive an actuator through modes, loads, home, parameters and a reconnect.  Returns
    what it observed: step results, callback arguments and final counters."""
    results, calls = [], []
    a.connect()
    a.set_feedback_items(list(I))
    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(lambda addr, fb: calls.append((addr, fb)))
    a.start()
    a.change_position_setpoint(0.5)
    results.append(a.step(load=0.1, steps=150))
    a.change_speed_setpoint(10.0, spd_Kp=0.2)
    results.append(a.step(steps=77))
    a.change_torque_setpoint(0.3)
    results.append(a.step(load=0.25, steps=33))
    a.set_home_position()
    results.append(a.step(steps=5))
    a.change_impedance_setpoint(0.2, K_stiff=2.0, ref_ff_torque=0.05, ref_impedance_spd=0.5, ref_impedance_acel=1.0)
    results.append(a.step(steps=40))
    a.set_parameters({P.LIM_TORQUE: 1.0})
    a.set_feedback_items([I.POSITION_FB, I.SPEED_FB, I.POSITION_FB])
    results.append(a.step(steps=21))
    a.stop()
    results.append(a.step(steps=10))
    if reconnect:
        a.disconnect()
        a.connect()
        a.change_mode(a.Mode.SPEED)
        results.append(a.step(steps=12))
    return {"results": results, "calls": calls, "count": a._simulation_step_count,
            "feedback": a.feedback, "latest": a._latest_feedback, "time": a.get_sim_time(6)}


def assert_same_run(x, y, log_x, log_y):
    assert logs_identical(log_x, log_y) is None, f"series {logs_identical(log_x, log_y)} differs"
    assert len(x["results"]) == len(y["results"])
    for rx, ry in zip(x["results"], y["results"]):
        assert same_values(rx, ry)
    assert [c[0] for c in x["calls"]] == [c[0] for c in y["calls"]]
    assert len(x["calls"]) == len(y["calls"])
    for (_, fx), (_, fy) in zip(x["calls"], y["calls"]):
        assert same_values(fx, fy)
    assert x["count"] == y["count"] and x["time"] == y["time"]
    assert same_values(x["feedback"], y["feedback"]) and same_values(x["latest"], y["latest"])


def native_run(paths, **kw):
    a = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    return script(a, **kw), a


def replace_dt_step(w):
    original = w._lib.DT_step
    w._lib.DT_step = lambda model: original(model)


def override_step_instance(w):
    original = w.step
    w.step = lambda ref, load=0.0: original(ref, load)


def replace_debug_struct(w):
    # a Python object standing in for one structure: read by name like the real one
    class Debug:
        def __getattr__(self, name):
            return getattr(w.__dict__["_real_debug"], name)

    w.__dict__["_real_debug"] = w.debug
    w.debug = Debug()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda paths: Proxy(new_wrapper(paths)), id="proxy"),
        pytest.param(lambda paths: (lambda w: (replace_dt_step(w), w)[1])(new_wrapper(paths)), id="python-DT_step"),
        pytest.param(lambda paths: new_wrapper(paths, CountingWrapper), id="subclass-step"),
        pytest.param(lambda paths: (lambda w: (override_step_instance(w), w)[1])(new_wrapper(paths)),
                     id="instance-step"),
        pytest.param(lambda paths: (lambda w: (replace_debug_struct(w), w)[1])(new_wrapper(paths)),
                     id="python-debug-struct"),
    ],
)
def test_generic_twins_match_the_native_run(paths, make):
    native, a = native_run(paths)
    twin = make(paths)
    b = KavrelActuatorVirtual(twin, 0x12)
    generic = script(b)
    assert_same_run(native, generic, a.telemetry_log, b.telemetry_log)
    assert native["count"] == 348 and len(a.telemetry_log.time) == 348
    if isinstance(twin, CountingWrapper):
        assert twin.n == 348


def test_subclassed_actuator_matches_and_its_overrides_run(paths):
    native, a = native_run(paths)
    built = []

    class Spy(KavrelActuatorVirtual):
        def _build_feedback_snapshot(self):
            snap = super()._build_feedback_snapshot()
            built.append(len(snap))
            return snap

    b = Spy(new_wrapper(paths), 0x12)
    generic = script(b)
    assert_same_run(native, generic, a.telemetry_log, b.telemetry_log)
    assert len(built) == 348


def test_instance_override_of_a_stepping_method_is_used(paths):
    native, a = native_run(paths)
    b = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    emitted = []
    original = b._should_emit_feedback

    def should():
        r = original()
        emitted.append(r)
        return r

    b._should_emit_feedback = should
    generic = script(b)
    assert_same_run(native, generic, a.telemetry_log, b.telemetry_log)
    assert len(emitted) == 348 and sum(emitted) == len(native["calls"])


def test_plain_list_series_is_appended_to(paths):
    native, a = native_run(paths, reconnect=False)
    b = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    mine = []
    b.telemetry_log.T_fb = mine
    generic = script(b, reconnect=False)
    assert b.telemetry_log.T_fb is mine
    assert_same_run(native, generic, a.telemetry_log, b.telemetry_log)


def test_replaced_log_object_is_used(paths):
    native, a = native_run(paths)

    class MyLog(VirtualActuatorLog):
        __slots__ = ()
        rows = 0

        def _append(self, act):
            MyLog.rows += 1
            super()._append(act)

    b = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    b.telemetry_log = MyLog()
    generic = script(b)
    assert_same_run(native, generic, a.telemetry_log, b.telemetry_log)
    assert MyLog.rows == 348


def test_non_float_setpoint_and_load_attributes(paths):
    b = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    b.connect()
    b.start()
    # the same script, but the stored setpoint and load are ints of equal value
    a2 = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    a2.connect()
    a2.start()
    a2.change_speed_setpoint(3.0)
    a2.step(load=1.0, steps=50)
    b.change_speed_setpoint(3.0)
    b._setpoint, b._load_value = 3, 1
    b.step(steps=50)
    assert logs_identical(a2.telemetry_log, b.telemetry_log) is None


def test_callback_that_replaces_the_twin_mid_call(paths):
    """A callback may rebind the twin: the remaining ticks of the same call use the new one."""
    seen = []

    def run(make_second):
        a = KavrelActuatorVirtual(new_wrapper(paths))
        a.connect()
        a.set_feedback_items([I.POSITION_FB])
        a.set_feedback_rate(a.Rates.RATE_2KHZ)
        second = make_second()

        def cb(addr, fb):
            if a.actuator is not second:
                a.actuator = second
                a.start()

        a.set_feedback_callback(cb)
        a.step(steps=30)
        seen.append(a._simulation_step_count)
        return a

    x = run(lambda: new_wrapper(paths))
    y = run(lambda: Proxy(new_wrapper(paths)))
    assert seen == [30, 30]
    assert logs_identical(x.telemetry_log, y.telemetry_log) is None
    assert list(x.telemetry_log.inp_enable)[:10] == [False] * 10 and list(x.telemetry_log.inp_enable)[10:] == [True] * 20


# ---- compiled variants -------------------------------------------------------------------------

def lockstep(a, calls=60):
    """One to three ticks per call, a new load on each, as a controller stepping in lockstep
    with its plant; the script's callback stays set."""
    return [a.step(load=0.01 * k, steps=1 + k % 3) for k in range(calls)]


def counted_script(a):
    before = native_ticks()
    out = script(a)
    out["lockstep"] = lockstep(a)
    out["count"] = a._simulation_step_count
    out["latest"] = a._latest_feedback
    return out, native_ticks() - before


@pytest.fixture(params=list(SCALAR_VARIANTS))
def variant(request, tmp_path):
    return request.param, build_twin(tmp_path / request.param, model="V", **SCALAR_VARIANTS[request.param])


def test_variants_run_natively_and_match_the_generic_road(variant):
    name, paths = variant
    a, b = bound(paths), bound(paths, generic=True)
    assert _twin_engine.TwinView.step_ready(a.actuator)
    x, native = counted_script(a)
    y, generic = counted_script(b)
    assert_same_run(x, y, a.telemetry_log, b.telemetry_log)
    assert all(same_values(p, q) for p, q in zip(x["lockstep"], y["lockstep"]))
    # every tick of the plain wrapper ran natively, none of the proxy's
    assert native == x["count"] == 348 + 120 and generic == 0
    # each series holds its field's values with the type ctypes gives them
    w = a.actuator
    for series, path in LOG_SERIES:
        values = getattr(a.telemetry_log, series)
        if path is None:
            assert {type(v) for v in values} == {float}
            continue
        group, field = path.split(".")
        want = getattr(getattr(w, group), field, math.nan)
        assert {type(v) for v in values} == {type(want)}, series
        assert same_values([values[-1]], [want]), series


def test_views_keep_their_rows_while_a_long_run_takes_the_room_for_its_own(paths):
    """A long run takes its columns' storage for all of its rows at once (past the heap
    sizes, into mappings here); buffer views taken before it keep the rows they saw, and
    the log ends as the generic road's does."""
    a, b = bound(paths), bound(paths, generic=True)
    for x in (a, b):
        x.connect()
        x.start()
        x.step(steps=10)
    names = ("T_fb", "meas_turn", "inp_enable")  # a float, an integer and a boolean column
    views = {n: memoryview(getattr(a.telemetry_log, n)) for n in names}
    seen = {n: v.tolist() for n, v in views.items()}
    before = native_ticks()
    for x in (a, b):
        x.step(steps=33_000)
    assert native_ticks() - before == 33_000
    # Fresh columns are made meanwhile (storage freed under a view would be reused).
    c = bound(paths)
    c.connect()
    for k in range(20):
        c.telemetry_log = VirtualActuatorLog()
        c.step(steps=50)
    for n, v in views.items():
        assert v.tolist() == seen[n] and getattr(a.telemetry_log, n)[:10] == seen[n]
        v.release()
    assert len(a.telemetry_log.T_fb) == 33_010
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None


def test_variant_with_fields_outside_the_view_takes_the_generic_road(tmp_path):
    """Fields the native road cannot read (byte-swapped, a real declared as an integer of
    the same size) keep the run on the generic road, with the same results."""
    paths = build_twin(tmp_path, model="O", field_types={
        "Info_type.T_fb": "ctypes.c_int64", "Info_type.enable": "ctypes.c_double.__ctype_be__",
        "Meas_type.turn": "ctypes.c_float", "Debug_type.i_max": "ctypes.c_uint8",
        "Motor_type.m_ia": "ctypes.c_uint64",
    })
    a, b = bound(paths), bound(paths, generic=True)
    before = native_ticks()
    for x in (a, b):
        x.connect()
        x.set_feedback_items([I.POSITION_FB, I.TORQUE_FB, I.ERRORS_OVERRUN, I.ENCODER_INT_RAW, I.IA])
        x.start()
        x.change_speed_setpoint(5.0)
    ra = [a.step(load=0.1, steps=n) for n in (1, 37, 100)]
    rb = [b.step(load=0.1, steps=n) for n in (1, 37, 100)]
    assert native_ticks() == before
    assert all(same_values(x, y) for x, y in zip(ra, rb))
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
    w = a.actuator
    for series, path in LOG_SERIES:
        if path is None:
            continue
        group, field = path.split(".")
        want = getattr(getattr(w, group), field, math.nan)
        got = getattr(a.telemetry_log, series)[-1]
        assert type(got) is type(want), series
        assert same_values([got], [want]), series


def test_unsigned_64_bit_values_beyond_int64_are_kept_exactly(tmp_path):
    """A uint64 turn counter below zero wraps to values above 2**63: the series then holds
    Python ints as a list would, on both roads."""
    paths = build_twin(tmp_path, model="U", c_types={"turn": "c_uint64"})
    a, b = bound(paths), bound(paths, generic=True)
    for x in (a, b):
        x.connect()
        x.start()
        x.change_position_setpoint(2.0)
        x.step(steps=300)
        x.change_position_setpoint(-3.0)
        x.step(steps=2000)
    turns = a.telemetry_log.meas_turn
    assert turns[0] == 0 and max(turns) >= 2**63 and all(type(v) is int for v in turns)
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
    assert turns[-1] == a.actuator.meas.turn


@pytest.mark.parametrize("role, ctype, series", [
    ("flag", "c_double", "debug_i_max"),
    ("enable", "c_uint8", "inp_enable"),
    ("turn", "c_double", "meas_turn"),
    ("control", "c_float", "inp_control_type"),
])
def test_series_keep_the_kind_the_twin_gives_across_logs(tmp_path, role, ctype, series):
    """A fresh log, an emptied series and one appended to by hand all take the kind of
    their first value; only a series given two kinds becomes a list of objects."""
    a = bound(build_twin(tmp_path, model="K", c_types={role: ctype}))
    a.connect()
    a.start()
    kind = type(getattr(getattr(a.actuator, LOG_PATHS[series][0]), LOG_PATHS[series][1]))
    before = native_ticks()
    a.step(steps=5)
    log = a.telemetry_log
    assert [type(v) for v in getattr(log, series)] == [kind] * 5
    assert memoryview(getattr(log, series)).format == {float: "d", int: "q", bool: "?"}[kind]
    getattr(log, series).clear()
    a.telemetry_log = VirtualActuatorLog()
    a.step(steps=3)
    assert native_ticks() - before == 8
    assert [type(v) for v in getattr(a.telemetry_log, series)] == [kind] * 3
    other = True if kind is not bool else 1
    getattr(a.telemetry_log, series).append(other)
    a.step(steps=2)
    values = list(getattr(a.telemetry_log, series))
    assert [type(v) for v in values] == [kind] * 3 + [type(other)] + [kind] * 2
    with pytest.raises(BufferError):
        memoryview(getattr(a.telemetry_log, series))


def test_variant_without_optional_fields_logs_nan(tmp_path):
    a = KavrelActuatorVirtual()
    a.set_actuator_from_paths(*build_twin(tmp_path, model="N", optional_fields=False))
    a.connect()
    a.step(steps=3)
    for name in ("inp_t_adc", "inp_ref_ff_torque", "inp_ref_impedance_spd", "inp_ref_impedance_acel"):
        assert len(getattr(a.telemetry_log, name)) == 3 and all(math.isnan(v) for v in getattr(a.telemetry_log, name))
    d = a.get_all_parameters()
    assert math.isnan(d["pid"]["pos_ki"]) and math.isnan(d["impedance"]["j_imp"])


def test_variant_with_a_stated_time_step(tmp_path):
    a = KavrelActuatorVirtual()
    w = a.set_actuator_from_paths(*build_twin(tmp_path, model="S", time_step_s=1e-3, export_time_step=True))
    assert a.get_sim_time_step_s() == 1e-3 == a.telemetry_log.TIME_STEP and a.get_sim_rate_hz() == 1000.0
    a.set_feedback_rate(a.Rates.RATE_100HZ)
    assert a._feedback_rate_divider == 10
    with pytest.raises(ValueError, match=r"^Rate cannot exceed DTwin simulation rate of 1000 Hz$"):
        a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.connect()
    a.step(steps=11)
    assert a.get_sim_time(4) == 0.01 and a.telemetry_log.time[-1] == 10 * 1e-3
    # rebinding to a 20 kHz twin changes the log's step for later rows only
    a.set_actuator_from_paths(*build_twin(tmp_path / "d", model="D"))
    a.connect()
    a.step(steps=2)
    assert list(a.telemetry_log.time)[-2:] == [11 * 5e-05, 12 * 5e-05]
    assert a._feedback_rate_divider == 10


def test_native_field_types_reach_the_items(tmp_path):
    a = KavrelActuatorVirtual()
    w = a.set_actuator_from_paths(*build_twin(tmp_path, model="F", field_types={"Debug_type.i_max": "ctypes.c_uint8"}))
    w.debug.i_max = 3
    got = a.get_items_blocking([I.ERRORS_OVERRUN, I.DEBUG_SIGNAL_BOOL])
    assert got == {I.ERRORS_OVERRUN: 1.0, I.DEBUG_SIGNAL_BOOL: 1.0}
    assert a.get_debug_flags()["i_max"] is True


# ---- hostile changes between ticks: exceptions, never a crash -----------------------------------


def _set(obj_of, name, value):
    def change(a):
        setattr(obj_of(a), name, value)
    return change


def _delete_actuator(a):
    del a.actuator


HOSTILE = [
    ("del actuator", _delete_actuator, AttributeError),
    ("actuator object()", _set(lambda a: a, "actuator", object()), AttributeError),
    ("log None", _set(lambda a: a, "telemetry_log", None), AttributeError),
    ("count text", _set(lambda a: a, "_simulation_step_count", "x"), TypeError),
    ("setpoint text", _set(lambda a: a, "_setpoint", "x"), TypeError),
    ("time series None", _set(lambda a: a.telemetry_log, "time", None), AttributeError),
    ("T_fb series None", _set(lambda a: a.telemetry_log, "T_fb", None), TypeError),
    ("TIME_STEP text", _set(lambda a: a.telemetry_log, "TIME_STEP", "x"), TypeError),
    ("inp None", _set(lambda a: a.actuator, "inp", None), AttributeError),
    ("model None", _set(lambda a: a.actuator, "model", None), TypeError),
    ("DT_step None", _set(lambda a: a.actuator._lib, "DT_step", None), TypeError),
    ("info of another class", _set(lambda a: a.actuator, "info", Struct()), AttributeError),
]


@pytest.mark.parametrize("per_call", [30, 1, 3], ids=["one-call", "one-tick-calls", "three-tick-calls"])
@pytest.mark.parametrize("change, exc", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_changes_from_the_callback_raise_cleanly(paths, change, exc, per_call):
    a = KavrelActuatorVirtual(new_wrapper(paths))
    a.connect()
    a.set_feedback_items([I.POSITION_FB])
    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    a.set_feedback_callback(lambda addr, fb: change(a))
    with pytest.raises(exc):
        for _ in range(30 // per_call + 1):
            a.step(steps=per_call)
    assert a.__dict__.get("_simulation_step_count") in (10, 11, "x")


def test_fresh_structure_of_the_same_class_is_read_from_then_on(paths):
    a = KavrelActuatorVirtual(new_wrapper(paths))
    a.connect()
    a.change_speed_setpoint(5.0)
    a.start()
    a.step(steps=200)
    w = a.actuator
    old = w.info
    w.info = type(old)()
    w.info.T_fb = 123.0
    a.step(steps=3)
    assert list(a.telemetry_log.T_fb)[-3:] == [123.0] * 3 and list(a.telemetry_log.spd_fb)[-3:] == [0.0] * 3
    assert old.spd_fb != 0.0


def test_dropping_the_native_view_changes_nothing(paths):
    native, a = native_run(paths)
    w = new_wrapper(paths)
    w.__dict__.pop("_native_view")
    b = KavrelActuatorVirtual(w, 0x12)
    assert_same_run(native, script(b), a.telemetry_log, b.telemetry_log)


@pytest.mark.parametrize("proxy", [False, True], ids=["native", "generic"])
def test_callback_exception_leaves_state_of_the_last_tick(paths, proxy):
    w = new_wrapper(paths)
    a = KavrelActuatorVirtual(Proxy(w) if proxy else w)
    a.connect()
    a.change_speed_setpoint(3.0)
    a.start()
    a.set_feedback_items([I.SPEED_FB, I.POSITION_FB])
    a.set_feedback_rate(a.Rates.RATE_2KHZ)
    seen = []

    def cb(addr, fb):
        seen.append(dict(fb))
        if len(seen) == 3:
            raise ZeroDivisionError("stop here")

    a.set_feedback_callback(cb)
    with pytest.raises(ZeroDivisionError):
        a.step(steps=100)
    now = {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
    assert a._simulation_step_count == 30 and len(a.telemetry_log.time) == 30
    assert a._latest_feedback == a.feedback == seen[-1] == now
    assert a.telemetry_log.spd_fb[-1] == now[I.SPEED_FB]
    a.set_feedback_callback(None)
    assert a.step(steps=5) == {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
    assert a._simulation_step_count == 35


# ---- a subclass that keeps the stepping on the generic road --------------------------------------


class GenericStepping(KavrelActuatorVirtual):
    """Same behaviour; the override keeps `step` on the generic road."""

    def _should_emit_feedback(self):
        return super()._should_emit_feedback()


def drive(act, items, rate=None, mutate=None):
    seen = []

    def callback(address, fb):
        # What the callback sees of the actuator must be current.
        seen.append((address, dict(fb), act._simulation_step_count, len(act.telemetry_log.time),
                     dict(act.feedback), act.get_feedback()))
        if len(seen) == 2:
            act.change_setpoint(-0.25)
            act.change_load(0.3)
        if len(seen) == 4 and mutate:
            mutate(act)

    act.set_feedback_items(items)
    act.set_feedback_callback(callback)
    if rate is not None:
        act.set_feedback_rate(rate)
    act.change_position_setpoint(0.5)
    results = [act.step(load=0.1, steps=97), act.step(steps=1), act.step(steps=130)]
    return seen, results


@pytest.mark.parametrize(
    "items, rate",
    [
        ([], None),
        ([ITEMS.POSITION_FB, ITEMS.VBUS, ITEMS.DEBUG_SIGNAL_BOOL, ITEMS.TEMP_PCB, ITEMS.POSITION_FB], None),
        ([ITEMS.ERRORS_OVERRUN, ITEMS.ENCODER_INT_RAW, ITEMS.DEBUG_SIGNAL03], 2000),
        # callbacks 40 ticks apart: runs that hold their rows back end at each one
        ([ITEMS.SPEED_FB, ITEMS.IQ_FB], 500),
    ],
)
def test_native_and_generic_ticks_agree(items, rate):
    native, generic = running(), running(GenericStepping)
    assert _twin_engine.TwinView.step_ready(native.actuator)
    before = native_ticks()
    seen_n, res_n = drive(native, items, rate)
    assert native_ticks() - before == 228
    seen_g, res_g = drive(generic, items, rate)
    assert native_ticks() - before == 228
    assert res_n == res_g
    assert seen_n == seen_g
    assert native.telemetry_log == generic.telemetry_log
    assert native.feedback == generic.feedback and native._latest_feedback == generic._latest_feedback
    assert native._simulation_step_count == generic._simulation_step_count == 228
    for address, fb, count, rows, feedback, latest in seen_n:
        assert address == 0x20 and count == rows and fb == feedback == latest
        assert count % native._feedback_rate_divider == 0
    if items:
        assert len(seen_n) == 228 // native._feedback_rate_divider
        assert list(res_n[-1]) == list(dict.fromkeys(items))
    else:
        assert seen_n == [] and res_n == [{}, {}, {}]


def as_list(act):
    act.telemetry_log.meas_pos = list(act.telemetry_log.meas_pos)


def rebind(act):
    act.set_actuator(MODEL)


def new_log(act):
    act.telemetry_log = VirtualActuatorLog(time_start=1.0)


@pytest.mark.parametrize("mutate", [as_list, rebind, new_log])
def test_changes_made_by_the_callback_apply_from_the_next_tick(mutate):
    items = [ITEMS.POSITION_FB, ITEMS.IQ_FB]
    native, generic = running(), running(GenericStepping)
    seen_n, res_n = drive(native, items, 1000, mutate)
    seen_g, res_g = drive(generic, items, 1000, mutate)
    assert len(seen_n) == 11 and seen_n == seen_g and res_n == res_g
    assert native.telemetry_log == generic.telemetry_log and native._simulation_step_count == 228




# ---- series typed by their first value -----------------------------------------------------------


@pytest.mark.parametrize("values, fmt", [
    ([1.5, -0.0, math.nan, math.inf], "d"),
    ([3, -2**63, 2**63 - 1], "q"),
    ([True, False, True], "?"),
    ([2**63], None),
    ([1, 2.0], None),
    ([True, 1], None),
    ([1.0, False], None),
])
def test_an_empty_series_takes_the_kind_of_its_first_value(values, fmt):
    for name in ("enable", "meas_turn", "inp_enable"):
        series = getattr(VirtualActuatorLog(), name)
        for v in values:
            series.append(v)
        assert [(type(v), repr(v)) for v in series] == [(type(v), repr(v)) for v in values]
        if fmt is None:
            with pytest.raises(BufferError):
                memoryview(series)
        else:
            assert memoryview(series).format == fmt and memoryview(series).tolist()[:1] == values[:1]


@pytest.mark.parametrize("per_call", [100, 1], ids=["one-call", "one-tick-calls"])
def test_an_absent_optional_field_given_to_the_structure_is_read_from_then_on(tmp_path, per_call):
    """On a twin without the optional inputs, a port set as a plain attribute of its `inp`
    structure is what both roads log (and the engine writes) from the next tick on."""
    paths = build_twin(tmp_path, model="A", optional_fields=False)
    a, b = bound(paths), bound(paths, generic=True)
    for x in (a, b):
        x.connect()
        x.start()
        x.change_impedance_setpoint(0.2, K_stiff=2.0, ref_ff_torque=0.05, ref_impedance_spd=0.5)
        for _ in range(100 // per_call):
            x.step(steps=per_call)
        x.actuator.inp.T_ADC = 0.25
        x.actuator.inp.ref_ff_torque = -1.0
        for _ in range(100 // per_call):
            x.step(steps=per_call)
    log = a.telemetry_log
    assert all(math.isnan(v) for v in log.inp_t_adc[:100]) and set(log.inp_t_adc[100:]) == {0.25}
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
