"""What the native road learnt of a class or a dictionary holds only while it is as it was.

The native road keeps what its full checks found (a class defines the stepping methods as
built, an actuator's dictionary shadows none of them, the wrapper's dictionary and
structures are as viewed) for as long as those objects are unchanged.  Each case here
changes or replaces such an object where a record keyed by an address, or one that missed
a change, would let the native road go on as before: many actuators stepped in turn,
objects freed and new ones made at the same addresses, dictionaries replaced between
calls, another thread changing an actuator.  Each runs on the native road (a plain
wrapper) and on the generic road (the same twin behind a proxy), and both must agree.
"""

import gc
import subprocess
import sys
import threading

import pytest

from vkl_api import kavrel_actuator_virtual as virtual_module
from vkl_api._twin_engine import ActuatorWrapper
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
from virtual_support import Proxy, logs_identical, ref_paths, same_values  # noqa: F401

I = KavrelActuatorVirtual.VKL_Items
ITEMS = [I.POSITION_FB, I.SPEED_FB, I.TORQUE_FB]


def native_ticks():
    return virtual_module._native_tick_count()


@pytest.fixture
def make(ref_paths):
    """make(generic=False, cls=KavrelActuatorVirtual): a started actuator with three items
    on a fresh copy of the reference twin, behind a proxy for the generic road."""

    def build(generic=False, cls=KavrelActuatorVirtual):
        w = ActuatorWrapper(str(ref_paths.library), str(ref_paths.py_bindings))
        a = cls(Proxy(w) if generic else w, 0x20)
        a.connect()
        a.start()
        a.change_position_setpoint(0.5)
        a.set_feedback_items(list(ITEMS))
        return a

    return build


def both(make, cls=KavrelActuatorVirtual):
    return make(cls=cls), make(generic=True, cls=cls)


def assert_same(x, y):
    assert logs_identical(x.telemetry_log, y.telemetry_log) is None
    assert x._simulation_step_count == y._simulation_step_count
    assert same_values(x._latest_feedback, y._latest_feedback) and same_values(x.feedback, y.feedback)


def test_more_actuators_in_turn_than_any_table_holds(make):
    """70 actuators stepped in turn, one tick per call: each keeps its own state, and the
    native road serves every call."""
    n = 70
    native = [make() for _ in range(n)]
    generic = [make(generic=True) for _ in range(n)]
    before = native_ticks()
    for k in range(6):
        for i in range(n):
            load = 0.001 * (i + k)
            r, s = native[i].step(load=load, steps=1), generic[i].step(load=load, steps=1)
            assert same_values(r, s)
            if k == 3 and i % 7 == 0:
                # one of them changes between its calls: only it follows
                for a in (native[i], generic[i]):
                    a.set_feedback_items([I.SPEED_FB])
    assert native_ticks() - before == 6 * n
    for x, y in zip(native, generic):
        assert_same(x, y)


class Overriding(KavrelActuatorVirtual):
    def _get_item_value(self, item):
        return 42.0


def _same_class(k):
    return KavrelActuatorVirtual


def _new_subclass(k):
    # A class made, used and freed on every round: the next one may take its address;
    # every other one overrides an item's value.
    body = {"_get_item_value": lambda self, item: 42.0} if k % 2 else {}
    return type(f"Round{k}", (KavrelActuatorVirtual,), body)


@pytest.mark.parametrize("class_of", [_same_class, _new_subclass])
def test_objects_freed_and_made_again_at_the_same_addresses(make, class_of):
    """Actuators, their dictionaries, wrappers, logs and classes freed after a few one-tick
    calls and made anew: an instance override (or a class's) on every other round is used,
    as the generic road uses it."""
    for k in range(12):
        cls = class_of(k)
        x, y = both(make, cls)
        for a in (x, y):
            if class_of is _same_class and k % 2:
                a._get_item_value = lambda item: 42.0
            a.telemetry_log = VirtualActuatorLog()
        for j in range(3):
            r, s = x.step(load=0.01 * j, steps=1), y.step(load=0.01 * j, steps=1)
            assert same_values(r, s)
            assert (set(r.values()) == {42.0}) == bool(k % 2)
        assert_same(x, y)
        del x, y, r, s, cls
        gc.collect()


def _replace_actuator_dict(a):
    a.__dict__ = dict(a.__dict__)


def _replace_and_shadow(a):
    d = dict(a.__dict__)
    d["_get_item_value"] = lambda item: -1.0
    a.__dict__ = d


def _replace_and_change_items(a):
    d = dict(a.__dict__)
    d["_feedback_items"] = [I.SPEED_FB]
    a.__dict__ = d


def _replace_wrapper_dict(a):
    w = a.actuator
    if isinstance(w, Proxy):
        w = object.__getattribute__(w, "_target")
    w.__dict__ = dict(w.__dict__)


def _replace_wrapper_dict_and_shadow_step(a):
    w = a.actuator
    if isinstance(w, Proxy):
        w = object.__getattribute__(w, "_target")
    own = type(w).step
    d = dict(w.__dict__)
    d["step"] = lambda ref, load=0.0: own(w, ref, 2.0 * load)
    w.__dict__ = d


def _replace_inp_dict(a):
    w = a.actuator
    w.inp.T_ADC_extra = 1.0  # the structure's own dictionary, made
    w.inp.__dict__ = dict(w.inp.__dict__)


def test_actuators_made_anew_on_one_twin(ref_paths):
    """One wrapper (one view, with its records) serves actuator after actuator, each freed
    before the next is made (its dictionary likely at the freed one's address); every other
    one shadows a stepping method on the instance, which must be used."""
    w = ActuatorWrapper(str(ref_paths.library), str(ref_paths.py_bindings))
    v = ActuatorWrapper(str(ref_paths.library), str(ref_paths.py_bindings))
    for k in range(12):
        values = []
        for twin in (w, Proxy(v)):
            a = KavrelActuatorVirtual(twin, 0x20)
            if k % 2:
                a._get_item_value = lambda item: 42.0
            a.connect()
            a.start()
            a.set_feedback_items(list(ITEMS))
            for j in range(3):
                r = a.step(load=0.01 * j, steps=1)
            values.append(set(r.values()))
            del a, r
            gc.collect()
        assert values[0] == values[1]
        assert (values[0] == {42.0}) == bool(k % 2)


@pytest.mark.parametrize("change", [_replace_actuator_dict, _replace_and_shadow, _replace_and_change_items,
                                    _replace_wrapper_dict, _replace_wrapper_dict_and_shadow_step, _replace_inp_dict])
@pytest.mark.parametrize("per_call", [1, 40], ids=["one-tick-calls", "long-runs"])
def test_dictionaries_replaced_between_calls(make, change, per_call):
    x, y = both(make)
    for k in range(8):
        r, s = x.step(load=0.01 * k, steps=per_call), y.step(load=0.01 * k, steps=per_call)
        assert same_values(r, s)
        if k == 3:
            change(x)
            change(y)
        if k > 3 and change is _replace_and_shadow:
            assert set(r.values()) == {-1.0}
    assert_same(x, y)


def _set_items(a):
    a.set_feedback_items([I.TORQUE_FB, I.POSITION_FB])


def _set_load_object(a):
    a._load_value = 0.75


def _shadow_a_method(a):
    a._get_item_value = lambda item: 7.0


def _new_log(a):
    a.telemetry_log = VirtualActuatorLog()


def _replace_structure_class_attr(a):
    w = a.actuator
    if isinstance(w, Proxy):
        w = object.__getattribute__(w, "_target")
    type(w.info).extra_marker = 1  # the structure's class changes (nothing the tick reads)


@pytest.mark.parametrize("change", [_set_items, _set_load_object, _shadow_a_method, _new_log,
                                    _replace_structure_class_attr])
def test_another_thread_changes_the_actuator_between_runs(make, change):
    """A second thread changes the actuator while the first is between its calls (in turn,
    by events): the next call follows the change on both roads."""
    x, y = both(make)
    go, done = threading.Event(), threading.Event()

    def other():
        go.wait(10)
        change(x)
        change(y)
        done.set()

    t = threading.Thread(target=other)
    t.start()
    try:
        for k in range(10):
            r, s = x.step(load=0.01 * k, steps=1 + k % 2), y.step(load=0.01 * k, steps=1 + k % 2)
            assert same_values(r, s)
            if k == 4:
                go.set()
                assert done.wait(10)
    finally:
        go.set()
        t.join(10)
    assert_same(x, y)
    if change is _shadow_a_method:
        assert set(x._latest_feedback.values()) == {7.0}


_PAST_VERSION_TAGS = """
import sys
from vkl_api import kavrel_actuator_virtual as vm
from vkl_api._twin_engine import ActuatorWrapper
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
w = ActuatorWrapper(sys.argv[1], sys.argv[2])
a = KavrelActuatorVirtual(w, 0x20)
a.connect()
a.start()
for k in range(1100):
    ActuatorWrapper.changes = k
    a.step(load=0.001, steps=1)
before = vm._native_tick_count()
a.step(steps=3)
a.step(steps=30)
assert vm._native_tick_count() - before == 33, vm._native_tick_count() - before
calls = []
own = ActuatorWrapper.step
def step(self, ref, load=0.0):
    calls.append(ref)
    own(self, ref, load)
ActuatorWrapper.step = step
a.step(steps=2)
a.step(steps=30)
assert len(calls) == 32 and vm._native_tick_count() - before == 33, len(calls)
print("ok")
"""


def test_a_wrapper_class_changed_past_its_version_tags(ref_paths):
    """The engine's class changed between every pair of calls (as its instance counter
    changes it with every wrapper made and terminated) runs out of the interpreter's
    version tags and can no longer be watched: the native road goes on, checking it every
    time, and a step defined on it later is still used.  (In a fresh interpreter: the
    class stays without tags for the rest of the process.)"""
    out = subprocess.run([sys.executable, "-c", _PAST_VERSION_TAGS, str(ref_paths.library),
                          str(ref_paths.py_bindings)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]
