"""One-tick calls, the lockstep a controller keeps with its plant: each road alike.

A controller calling ``step`` for one tick (or a few) at a time takes the native road's
one-tick path, which keeps what it learnt of the twin, the actuator and the log from one
call to the next.  Each case changes something between or during such calls (the maps the
caller holds, the wrapper, the log, the twin's library) and runs on the native road (a
plain wrapper) and on the generic road (the same twin behind a proxy, or a stepping the
native road must not take): both must give the same results, errors and logs, and the
module's native-tick count says which road each took.  The forms a call of ``step`` may
take (positional, keyword, through the class) are held against the general dispatch its
own entry declines to.
"""

import pytest

from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
from virtual_support import (Proxy, RecordingTwin, bound, logs_identical, native_ticks,  # noqa: F401
                             new_wrapper, paths, ref_paths, same_values)

I = KavrelActuatorVirtual.VKL_Items
P = KavrelActuatorVirtual.VKL_Parameters


# ---- the forms of a call: the method's own entry against the general dispatch -----------------

# Calls of `step` in every form, beside the same call through the general dispatch of the
# bound function (which every call the method's own entry declines goes to).
_LOAD = "".join(["lo", "ad"])  # a keyword equal to the parameter's name but not the same object


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((0.3,), {}), ((0.3, 2), {}), ((None, 3), {}), ((), {"load": 0.3}), ((), {"steps": 2}),
    ((), {"steps": 2, "load": -0.5}), ((0.3,), {"steps": 2}), ((), {"load": None, "steps": 1}),
    ((), {_LOAD: 0.7}), ((0.3, 2, 1), {}), ((), {"foo": 1}), ((0.3,), {"load": 0.4}),
    ((), {"steps": 0}), ((), {"load": "x"}),
])
def test_step_call_forms_match_the_general_dispatch(args, kwargs):
    general = KavrelActuatorVirtual.step.__wrapped_native__
    outcomes = []
    for call in (lambda a: a.step(*args, **kwargs), lambda a: KavrelActuatorVirtual.step(a, *args, **kwargs),
                 lambda a: general(a, *args, **kwargs)):
        twin = RecordingTwin()
        a = KavrelActuatorVirtual(twin)
        a.connect()
        a.set_feedback_items([I.POSITION_FB])
        try:
            got = ("ok", call(a))
        except Exception as e:  # the error's type and text are part of the outcome
            got = (type(e), str(e))
        outcomes.append((got, [c[1:] for c in twin.calls if c[0] == "step"], a._load_value, a._simulation_step_count))
    assert outcomes[0] == outcomes[1] == outcomes[2]


# ---- a stepping method shadowed between one-tick calls ----------------------------------------

def _fresh_dict_with(a, name, fn):
    a.__dict__ = {**vars(a), name: fn}


SHADOWINGS = {
    "setattr": lambda a, name, fn: setattr(a, name, fn),
    "name-built-at-run-time": lambda a, name, fn: setattr(a, "".join(list(name)), fn),
    "dict-item": lambda a, name, fn: vars(a).__setitem__(name, fn),
    "dict-update": lambda a, name, fn: vars(a).update({name: fn}),
    "dict-setdefault": lambda a, name, fn: vars(a).setdefault(name, fn),
    "dict-replaced": _fresh_dict_with,
}


@pytest.mark.parametrize("method", ["_get_item_value", "_ensure_initialized"])
@pytest.mark.parametrize("how", list(SHADOWINGS))
def test_method_shadowed_between_one_tick_calls_is_used(paths, how, method):
    """A stepping method put on the instance after native one-tick calls takes over on the
    very next call, however it got into the instance's dictionary."""
    a = KavrelActuatorVirtual(new_wrapper(paths), 0x12)
    a.connect()
    a.start()
    a.set_feedback_items([I.POSITION_FB, I.TORQUE_FB])
    before = native_ticks()
    for _ in range(3):
        assert 42.0 not in a.step(load=0.1, steps=1).values()
    assert native_ticks() - before == 3
    calls = []
    if method == "_get_item_value":
        SHADOWINGS[how](a, method, lambda item: 42.0)
    else:
        SHADOWINGS[how](a, method, lambda: calls.append(1))
    snapshot = a.step(load=0.2, steps=1)
    assert a._load_value == 0.2
    if method == "_get_item_value":
        assert snapshot == {I.POSITION_FB: 42.0, I.TORQUE_FB: 42.0}
    else:
        assert calls == [1]


# ---- one-tick steps: what the caller does with what they return ------------------------------

def _hold(a):
    return a._latest_feedback, a.feedback


def _add_key(a):
    a.feedback["extra"] = 1.0


def _reorder(a):
    value = a.feedback.pop(I.SPEED_FB)
    a.feedback[I.SPEED_FB] = value


def _store_int(a):
    a._latest_feedback[I.POSITION_FB] = 7


def _drop_snapshot(a):
    del a._latest_feedback


def _snapshot_not_a_map(a):
    a._latest_feedback = 5


def _spinning_with_two_items(paths):
    """A started actuator on a fresh twin under a speed setpoint, with two feedback items."""
    w = new_wrapper(paths)
    a = KavrelActuatorVirtual(w)
    a.connect()
    a.change_speed_setpoint(3.0)
    a.start()
    a.set_feedback_items([I.SPEED_FB, I.POSITION_FB])
    return w, a


def _assert_hold_the_tick(now, *maps):
    # (no name is left bound to a map: the actuator's own are then referenced only as usual)
    for m in maps:
        assert m == now and list(m) == [I.SPEED_FB, I.POSITION_FB]
        assert all(type(v) is float for v in m.values())


@pytest.mark.parametrize("meddle", [_hold, _add_key, _reorder, _store_int, _drop_snapshot, _snapshot_not_a_map])
def test_one_tick_steps_give_fresh_maps_whatever_the_caller_did_to_the_last(paths, meddle):
    """Lockstep one-tick calls on the native road: after each tick the snapshot and `feedback`
    hold exactly the items in their order with the tick's values, and the maps of earlier ticks
    that the caller still holds stay as they were."""
    w, a = _spinning_with_two_items(paths)
    before = native_ticks()
    for _ in range(3):
        a.step(steps=1)
    held = meddle(a)
    frozen = [dict(d) for d in held] if held else None
    for k in range(12):
        a.step(load=0.01 * k, steps=1)
        now = {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
        _assert_hold_the_tick(now, a._latest_feedback, a.feedback)
        if k % 4 == 0:
            meddle(a)
    if held:
        assert [dict(d) for d in held] == frozen and held[0] is not a._latest_feedback
    assert native_ticks() - before == 15


def _count(a, r):
    return [a._simulation_step_count]


def _snapshot_value(a, r):
    return [a._latest_feedback[I.SPEED_FB]]


def _feedback_values(a, r):
    return list(a.feedback.values())


def _returned_map(a, r):
    return [r]


def _returned_value(a, r):
    return [r[I.POSITION_FB]]


def _replaced_value(m):
    old = m[I.SPEED_FB]
    m[I.SPEED_FB] = float(repr(old))
    return [old]


def _replaced_snapshot_value(a, r):
    return _replaced_value(a._latest_feedback)


def _replaced_feedback_value(a, r):
    return _replaced_value(a.feedback)


def _replaced_returned_value(a, r):
    return _replaced_value(r)


@pytest.mark.parametrize("take", [_count, _snapshot_value, _feedback_values, _returned_map, _returned_value,
                                  _replaced_snapshot_value, _replaced_feedback_value, _replaced_returned_value])
def test_one_tick_steps_leave_the_values_the_caller_holds_as_they_were(paths, take):
    """The count, snapshot values and returned maps a caller keeps from earlier one-tick calls
    keep their values however many calls follow, while the actuator's own stay current; so do
    values the caller took out of a map, putting an equal float in their place."""
    w, a = _spinning_with_two_items(paths)
    a.step(steps=300)  # counts past the interpreter's shared small ints
    before = native_ticks()
    kept = []
    for k in range(16):
        r = a.step(load=0.01 * k, steps=1)
        if k % 5 == 2:
            kept += [(o, repr(o)) for o in take(a, r)]
        now = {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
        assert r == a._latest_feedback == a.feedback == now
        assert a._simulation_step_count == 301 + k
        del r
    assert len(kept) >= 3
    assert [repr(o) for o, _ in kept] == [text for _, text in kept]
    assert native_ticks() - before == 16


def _store_value(r):
    r[I.SPEED_FB] = -1.0


def _store_same_float(r):
    r[I.SPEED_FB] = float(r[I.SPEED_FB])


def _drop_key(r):
    del r[I.POSITION_FB]


def _swap_order(r):
    r[I.SPEED_FB] = r.pop(I.SPEED_FB)


def _clear(r):
    r.clear()


def _add_member(r):
    r[I.TORQUE_FB] = 0.0


@pytest.mark.parametrize("change", [_store_value, _store_same_float, _drop_key, _swap_order, _clear, _add_member])
def test_one_tick_steps_return_the_current_snapshot_after_the_caller_changed_the_last_one(paths, change):
    """A caller changes the map a one-tick call returned and drops it: the next call still
    returns exactly the snapshot, items in order, and the actuator's own maps are untouched."""
    w, a = _spinning_with_two_items(paths)
    a.step(steps=300)
    before = native_ticks()
    for k in range(12):
        r = a.step(load=0.01 * k, steps=1)
        now = {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
        _assert_hold_the_tick(now, r, a._latest_feedback, a.feedback)
        assert r is not a._latest_feedback and r is not a.feedback
        if k % 3 == 1:
            change(r)
        del r
    assert native_ticks() - before == 12


def _step_on_the_instance(w):
    calls = []
    own = type(w).step

    def step(*args, **kwargs):
        calls.append(args)
        return own(w, *args, **kwargs)

    w.step = step
    return lambda native: calls and len(calls) == 4 and native == 0


def _uninitialised(w):
    w._initialized = False
    return lambda native: w._initialized is True and native == 4


def _view_dropped(w):
    del w._native_view
    return lambda native: native == 0


@pytest.mark.parametrize("change", [_step_on_the_instance, _uninitialised, _view_dropped])
def test_one_tick_steps_follow_what_was_done_to_the_wrapper_between_them(paths, change):
    """Between two one-tick calls the wrapper gets a `step` of its own, is marked uninitialised,
    or loses its native view: the next calls see it, on the road it calls for, with the snapshot
    of each tick."""
    w, a = _spinning_with_two_items(paths)
    for _ in range(5):
        a.step(steps=1)
    holds = change(w)
    before = native_ticks()
    for _ in range(4):
        r = a.step(steps=1)
        assert r == {I.SPEED_FB: float(w.info.spd_fb), I.POSITION_FB: float(w.info.pos_fb)}
    assert holds(native_ticks() - before)


def test_one_tick_steps_count_past_an_int_digit(paths):
    """The tick count stays exact where its int needs a second internal digit."""
    w = new_wrapper(paths)
    a = KavrelActuatorVirtual(w)
    a.connect()
    a.start()
    a.set_feedback_items([I.SPEED_FB])
    a.step(steps=1)
    start = (1 << 30) - 3
    a._simulation_step_count = start
    for k in range(1, 6):
        a.step(steps=1)
        assert a._simulation_step_count == start + k
        assert type(a._simulation_step_count) is int and str(a._simulation_step_count) == str(start + k)


# ---- one-tick calls: what the caller does with the log between them ------------------------------

def _reads(a, log):
    return len(log.time), log.time[-1], log.pos_fb[-1], list(log.spd_fb)[-3:], len(log.inp_enable)


def _buffer(a, log):
    view = memoryview(log.pos_fb)
    return view.tolist()


def _appends_to_a_series(a, log):
    log.pos_fb.append(1.25)
    log.inp_enable.append(True)
    return len(log.pos_fb), len(log.time)


def _replaces_a_series(a, log):
    log.spd_fb = VirtualActuatorLog().spd_fb
    return ()


def _replaces_the_log(a, log):
    a.telemetry_log = VirtualActuatorLog()
    return ()


def _compares_and_clears(a, log):
    same = log == log
    del log.T_fb[:2]
    return same, len(log.T_fb)


def _long_run(a, log):
    a.step(steps=70)
    return (len(log.time),)


def _drops_the_log(a, log):
    a.telemetry_log = VirtualActuatorLog()
    return "dropped"


@pytest.mark.parametrize("between", [_reads, _buffer, _appends_to_a_series, _replaces_a_series,
                                     _replaces_the_log, _compares_and_clears, _long_run, _drops_the_log])
def test_one_tick_calls_leave_complete_logs_whatever_runs_between_them(paths, between):
    """A controller stepping in lockstep: its one-tick calls on the native road and on the
    generic one give the same logs, and every log the caller reads, changes, replaces or drops
    between calls holds each row up to that call, in order."""
    def run(generic):
        a = bound(paths, generic)
        a.connect()
        a.start()
        a.change_speed_setpoint(2.0)
        seen, logs = [], []
        for k in range(90):
            a.step(load=0.01 * k, steps=1)
            if k in (4, 40, 77):  # rows of the calls just made may be held back here
                log = a.telemetry_log
                seen.append(between(a, log))
                if seen[-1] != "dropped":
                    logs.append(log)
                del log
        return a, seen, logs

    before = native_ticks()
    a, seen_native, logs_native = run(False)
    native = native_ticks() - before
    b, seen_generic, logs_generic = run(True)
    assert all(same_values(p, q) for p, q in zip(seen_native, seen_generic)) and len(seen_native) == 3
    for x, y in zip(logs_native + [a.telemetry_log], logs_generic + [b.telemetry_log]):
        assert logs_identical(x, y) is None
    assert native == 90 + (3 * 70 if between is _long_run else 0)
    if between is _replaces_the_log:
        assert [len(log.time) for log in logs_native] == [5, 36, 37]


def test_one_tick_calls_grow_the_columns_as_they_fill(paths):
    """Thousands of one-tick calls carry every column past the sizes its storage takes on the way
    (the rows held back meanwhile included); the log matches the generic road's."""
    def run(generic):
        a = bound(paths, generic)
        a.connect()
        a.start()
        a.change_speed_setpoint(1.5)
        for k in range(5000):
            a.step(load=0.001 * (k % 7), steps=1)
        return a.telemetry_log

    before = native_ticks()
    native = run(False)
    assert native_ticks() - before == 5000
    generic = run(True)
    assert logs_identical(native, generic) is None and len(native.time) == 5000


def test_actuators_sharing_a_log_take_turns_at_its_rows(paths):
    """Two actuators appending to one log in turn, one tick per call: the rows interleave as
    the calls do, on the native road as on the generic one."""
    def run(generic):
        a, b = bound(paths, generic), bound(paths, generic)
        for act, ref in ((a, 1.0), (b, -2.0)):
            act.connect()
            act.start()
            act.change_speed_setpoint(ref)
        b.telemetry_log = a.telemetry_log
        for k in range(75):
            a.step(load=0.01 * k, steps=1)
            b.step(steps=1 + k % 2)
        return a.telemetry_log

    before = native_ticks()
    native = run(False)
    assert native_ticks() - before == 75 * 2 + 37
    generic = run(True)
    assert logs_identical(native, generic) is None and len(native.time) == 75 * 2 + 37


@pytest.mark.parametrize("rate", ["RATE_2KHZ", "RATE_1KHZ"])
def test_one_tick_calls_with_a_feedback_callback(paths, rate):
    """One-tick calls with a callback at a rate: every call is native, the calls a callback
    is due on included, and the callback gets what the generic road gives it, a map it may
    keep and change without touching the actuator's."""
    def run(generic):
        a = bound(paths, generic)
        a.connect()
        a.set_feedback_items([I.POSITION_FB, I.SPEED_FB, I.TORQUE_FB])
        a.set_feedback_rate(getattr(a.Rates, rate))
        got = []

        def cb(addr, fb):
            got.append((addr, a._simulation_step_count, dict(fb)))
            fb[I.POSITION_FB] = 42.0

        a.set_feedback_callback(cb)
        a.start()
        out = [a.step(load=0.01 * (k % 5), steps=1) for k in range(61)]
        return a, got, out

    before = native_ticks()
    a, got_a, out_a = run(False)
    assert native_ticks() - before == 61
    b, got_b, out_b = run(True)
    assert len(got_a) == len(got_b) > 1
    assert [g[:2] for g in got_a] == [g[:2] for g in got_b]
    assert all(same_values(x[2], y[2]) for x, y in zip(got_a, got_b))
    assert all(same_values(x, y) for x, y in zip(out_a, out_b)) and all(42.0 not in o.values() for o in out_a)
    assert a._simulation_step_count == b._simulation_step_count
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None


def test_step_called_from_the_callback(paths):
    """A callback may step the actuator itself; the outer call then goes on with its own count."""
    def run(twin):
        a = KavrelActuatorVirtual(twin)
        a.connect()
        a.set_feedback_items([I.POSITION_FB])
        a.set_feedback_rate(a.Rates.RATE_2KHZ)
        inner = []

        def cb(addr, fb):
            if len(inner) < 2:
                inner.append(a.step(load=0.05, steps=7))
            a.change_speed_setpoint(fb[I.POSITION_FB] + 1.0)

        a.set_feedback_callback(cb)
        a.start()
        out = a.step(steps=40)
        return a, inner, out

    a, inner_a, out_a = run(new_wrapper(paths))
    b, inner_b, out_b = run(Proxy(new_wrapper(paths)))
    assert a._simulation_step_count == b._simulation_step_count == 54
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
    assert same_values(out_a, out_b) and all(same_values(x, y) for x, y in zip(inner_a, inner_b))


# ---- changes between one-tick calls ------------------------------------------------------------

def _steps_twice(w, mp):
    original = w._lib.DT_step
    w._lib.DT_step = lambda model: (original(model), original(model))[1]


def _fresh_info(w, mp):
    w.info = type(w.info)()
    w.info.T_fb = 123.0


def _info_on_the_class(w, mp):
    fixed = type(w.info)()
    fixed.T_fb = 7.0
    mp.setattr(type(w), "info", property(lambda self: fixed), raising=False)


def _field_on_the_structure_class(w, mp):
    mp.setattr(type(w.info), "T_fb", property(lambda self: 5.0))


def _errcheck_counts(w, mp):
    seen = w.__dict__.setdefault("_errchecks", [])
    w._lib.DT_step.errcheck = lambda result, func, args: (seen.append(1), result)[1]


def _argtypes_refused(w, mp):
    import ctypes

    w._lib.DT_step.argtypes = [ctypes.c_int]


def _port_cache(w, mp):
    w._reference_feedforward_torque = 0.25


def _optional_inports_shadowed(w, mp):
    w._apply_optional_inports = lambda: setattr(w.inp, "ref_ff_torque", 0.5)


# Each row changes one thing the checks of a one-tick call depend on, between two runs of
# one-tick calls: (twin-side change on the wrapper, actuator-side change).
BETWEEN_CALLS = {
    "dt-step-replaced": (_steps_twice, None),
    "structure-replaced": (_fresh_info, None),
    "structure-on-the-wrapper-class": (_info_on_the_class, None),
    "field-on-the-structure-class": (_field_on_the_structure_class, None),
    "dt-step-errcheck-set": (_errcheck_counts, None),
    "dt-step-argtypes-changed": (_argtypes_refused, None),
    "port-cache-changed": (_port_cache, None),
    "optional-inports-shadowed": (_optional_inports_shadowed, None),
    "method-shadowed-on-the-instance": (None, lambda a, fresh: setattr(a, "_get_item_value", lambda item: 42.0)),
    "series-replaced": (None, lambda a, fresh: setattr(a.telemetry_log, "T_fb", list(a.telemetry_log.T_fb))),
    "log-replaced": (None, lambda a, fresh: setattr(a, "telemetry_log", VirtualActuatorLog())),
    "twin-rebound": (None, lambda a, fresh: setattr(a, "actuator", fresh())),
    "items-changed": (None, lambda a, fresh: a.set_feedback_items([I.SPEED_FB, list(I)[-1]])),
    "items-changed-in-place": (None, lambda a, fresh: a._feedback_items.append(I.POSITION_FB)),
}


def one_tick_calls_around(a, twin, change, fresh, mp):
    a.connect()
    a.start()
    a.change_impedance_setpoint(0.2, K_stiff=2.0, ref_ff_torque=0.05)
    a.set_feedback_items([I.POSITION_FB, I.SPEED_FB, I.TORQUE_FB])
    out = [a.step(load=0.1, steps=1) for _ in range(3)]
    twin_change, act_change = change
    if twin_change:
        twin_change(twin, mp)
    if act_change:
        act_change(a, fresh)
    for k in range(3):
        try:
            out.append(a.step(load=0.1 + 0.01 * k, steps=1))
        except Exception as e:  # the same failure is wanted on both roads
            out.append(type(e).__name__)
    out.append(twin.__dict__.get("_errchecks"))
    mp.undo()  # class changes end with the run
    return out


@pytest.mark.parametrize("change", list(BETWEEN_CALLS))
def test_a_change_between_one_tick_calls_is_seen_alike(paths, change, monkeypatch):
    """What the previous one-tick call checked is not trusted once it changed: every row's
    change shows in the next call exactly as on the generic road."""
    w, u = new_wrapper(paths), new_wrapper(paths)
    a, b = KavrelActuatorVirtual(w, 0x12), KavrelActuatorVirtual(Proxy(u), 0x12)
    before = native_ticks()
    x = one_tick_calls_around(a, w, BETWEEN_CALLS[change], lambda: new_wrapper(paths), monkeypatch)
    native = native_ticks() - before
    y = one_tick_calls_around(b, u, BETWEEN_CALLS[change], lambda: Proxy(new_wrapper(paths)), monkeypatch)
    assert native >= 3 and native_ticks() - before == native
    assert len(x) == len(y) == 7
    for p, q in zip(x, y):
        assert p == q if not isinstance(p, dict) else same_values(p, q), change
    assert logs_identical(a.telemetry_log, b.telemetry_log) is None
