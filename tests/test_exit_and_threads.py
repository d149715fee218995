"""The interpreter's contract at exit and with other threads.

Exit: a program ends while one of its daemon threads is inside the package's native code (a
tick run with or without callbacks, a twin calling back into Python, a warm-up, the polling
thread inside a callback, blocking reads, sends, a home command) or in Python code it called
(a user's transport, port, logger or overridden method, an error callback, a property setter, a
__hash__ or a __del__), where the native frames below may hold the last reference to what they
made, or an exception they caught, or were dropping a reference when that code began.  CPython
3.13 ends such a thread with a forced unwind when it asks for the interpreter lock during
finalisation; the process must exit with status 0 and no fatal error, every time, plain and
under ``-X dev``.
Each program runs in a fresh interpreter, several times at once.

Threads: a long native `step` lets a waiting thread run every switch interval, and while the
kernel backs new log storage; what that thread changes meanwhile is seen as if it had changed
between two calls, and an exception it raises in the stepping thread ends the step there; a physical actuator's
feedback keeps arriving during a long simulated run; another tool's frame evaluator installed
and removed while native runs are open leaves the results as on the generic road while it is
there, and the native road on again once it is gone.
"""

import ctypes
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

from conftest import wait_until
from device_models import f32
from twins_build import build_twin
from virtual_support import SERIES_NAMES, Proxy
from vkl_api import kavrel_actuator_virtual as virtual_module
from vkl_api._twin_engine import ActuatorWrapper
from vkl_api.kavrel_actuator_real import KavrelActuatorReal
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual

TESTS = pathlib.Path(__file__).resolve().parent
RUNS = 3  # per mode, all at once
EXIT_GUARD_S = 60.0

# ---- exit -----------------------------------------------------------------------------------

PRELUDE = """\
import sys, threading, time
sys.path.insert(0, {tests!r})
def daemon(fn):
    threading.Thread(target=fn, daemon=True).start()
def virtual(cls=None, feedback=None):
    from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
    a = (cls or KavrelActuatorVirtual)(address=0x10)
    a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
    if feedback is not None:
        a.set_feedback_rate(a.Rates.RATE_1KHZ)
        a.set_feedback_items([a.VKL_Items.POSITION_FB])
        a.set_feedback_callback(feedback)
    return a
def physical(cls=None):
    from emulator import Emulator
    from vkl_api.vkl_over_usb import VklOverUsb
    from vkl_api.kavrel_actuator_real import KavrelActuatorReal
    emu = Emulator().start()
    return emu, (cls or KavrelActuatorReal)(VklOverUsb(emu.port), 0x10)
inside = threading.Event()
def sleeping_callback(*args):
    inside.set()
    while True:
        time.sleep(0.001)
def replaced_by_itself(setter_name, holder):
    # A callback that, on its first call, has `holder` take another in its
    # place (the caller's frame then holds its last reference), and whose
    # __del__ waits (it closes a recording).
    class Handover:
        def __call__(self, *args):
            getattr(holder(), setter_name)(lambda *args: None)
        def __del__(self):
            sleeping_callback()
    return Handover()
def store_that_waits(name, stored, shown=lambda v: v):
    # A property whose setter keeps its own form of the value, lets the value
    # go (a frame being unwound never releases its locals, so the caller's
    # frame then holds the last reference) and, once the instance is
    # `watched`, waits (a watcher told of the change).
    def fget(self):
        return shown(self.__dict__[name])
    def fset(self, value):
        self.__dict__[name] = stored(value)
        del value
        if getattr(self, "watched", False):
            sleeping_callback()
    return property(fget, fset)
"""

# Each program ends (the main thread returns) while a daemon thread is where its name says.
EXIT_CASES = {
    "polling-thread-in-sleeping-feedback-callback": """
        emu, a = physical()
        a.set_feedback_callback(sleeping_callback)
        emu.send(0x10, [69, 0, 0, 128, 63])
        assert inside.wait(10)
    """,
    "step-with-sleeping-feedback-callback": """
        a = virtual(feedback=sleeping_callback)
        daemon(lambda: a.step(steps=10**9))
        assert inside.wait(10)
    """,
    "step-on-the-generic-road-with-sleeping-callback": """
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        class Overridden(KavrelActuatorVirtual):
            def _should_emit_feedback(self):
                return super()._should_emit_feedback()
        a = virtual(Overridden, feedback=sleeping_callback)
        daemon(lambda: a.step(steps=10**9))
        assert inside.wait(10)
    """,
    "long-step-without-callbacks": """
        a = virtual()
        daemon(lambda: a.step(steps=10**12))
        time.sleep(0.2)
    """,
    "twin-warm-up": """
        from vkl_api import _twin_engine
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        _twin_engine._DTWIN_INITIALIZATION_WARMUP_S = 1e6
        a = KavrelActuatorVirtual(address=0x10)
        a.set_actuator("VKL_REF_TWIN"); a.connect()
        daemon(a.start)
        time.sleep(0.2)
    """,
    "twin-step-calling-back-into-python": """
        import ctypes
        from vkl_api._twin_engine import ActuatorWrapper
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        w = ActuatorWrapper(sys.argv[1], sys.argv[2])
        a = KavrelActuatorVirtual(w, 0x10); a.connect(); a.start()
        calls = []
        hook = ctypes.CFUNCTYPE(None)(lambda: calls.append(1))
        setter = w._lib._dll.DT_set_step_hook
        setter.argtypes = [ctypes.c_void_p]
        setter(ctypes.cast(hook, ctypes.c_void_p))
        daemon(lambda: a.step(steps=10**9))
        while len(calls) < 100:
            time.sleep(0.01)
    """,
    "blocking-read": """
        emu, a = physical()
        daemon(lambda: a.get_items_blocking([a.VKL_Items.POSITION_FB], timeout=100.0))
        time.sleep(0.2)
    """,
    "sends": """
        emu, a = physical()
        def commands():
            while True:
                a.change_position_setpoint(1.0)
        def frames():
            while True:
                a._adapter.send_VKL(0x10, [1, 2, 3])
        daemon(commands)
        daemon(frames)
        time.sleep(0.2)
    """,
    "send-through-a-python-transport-let-go-meanwhile": """
        from vkl_api.kavrel_actuator_real import KavrelActuatorReal
        class Link:
            def set_callback(self, address, callback): pass
            def remove_callback(self, address): pass
            def send_VKL(self, address, data, **kwargs):
                a._adapter = None  # the sending frame holds the last reference
                del self
                sleeping_callback()
            def __del__(self):
                print("transport freed")  # Python code: only with the lock held
        class Actuator(KavrelActuatorReal):
            can_high_speed = property(lambda self: False, lambda self, v: None)  # read per command, not from a record
        a = Actuator(Link(), 0x10)
        daemon(lambda: a.change_position_setpoint(1.0))
        assert inside.wait(10)
    """,
    "commands-through-a-sleeping-python-transport": """
        from vkl_api.kavrel_actuator_real import KavrelActuatorReal
        entered = threading.Semaphore(0)
        class Link:
            def set_callback(self, address, callback): pass
            def remove_callback(self, address): pass
            def send_VKL(self, address, data, **kwargs):
                entered.release()
                sleeping_callback()
        a = KavrelActuatorReal(Link(), 0x10)
        daemon(lambda: a.connect(timeout=0.5))  # the timeout made for the wait
        daemon(lambda: a.get_parameters(list(a.VKL_Parameters)))  # the batches still to send
        assert entered.acquire(timeout=10) and entered.acquire(timeout=10)
    """,
    "polling-thread-in-default-error-callback-logging": """
        class Logger:
            def error(self, message):
                sleeping_callback()
        emu, a = physical()
        a.logger = Logger()
        emu.send(0x10, [130, 1, 0, 0, 0])
        assert inside.wait(10)
    """,
    "polling-thread-in-error-callback-let-go-meanwhile": """
        emu, a = physical()
        def on_error(address, errors):
            del errors  # the parsing frame holds the last reference
            sleeping_callback()
        a.set_error_callback(on_error)
        emu.send(0x10, [130, 1, 0, 0, 0])
        assert inside.wait(10)
    """,
    "transport-connect-opening-a-users-port": """
        from vkl_api.vkl_over_usb import VklOverUsb
        class Port:
            is_open = False
            def open(self):
                sleeping_callback()
        t = VklOverUsb(connect_on_init=False)
        t._ser = Port()
        daemon(lambda: t.connect("/dev/null"))  # inside the connection lock
        assert inside.wait(10)
    """,
    "close-of-a-users-transport-in-its-disconnect": """
        from vkl_api._transport import VklTransport
        class Link(VklTransport):
            def disconnect(self):
                sleeping_callback()
        daemon(Link().close)  # the bound disconnect looked up
        assert inside.wait(10)
    """,
    "overridden-methods-of-the-simulated-actuator": """
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        entered = threading.Semaphore(0)
        class Overridden(KavrelActuatorVirtual):
            def change_mode(self, mode):
                entered.release()
                sleeping_callback()
            def _get_item_value(self, item):
                entered.release()
                sleeping_callback()
        a, b = virtual(Overridden), virtual(Overridden, feedback=lambda *args: None)
        daemon(lambda: a.change_torque_setpoint(1.0))  # the bound method looked up
        daemon(lambda: b.step(steps=10))  # the snapshot being made
        assert entered.acquire(timeout=10) and entered.acquire(timeout=10)
    """,
    "home-command": """
        emu, a = physical()
        def homing():
            while True:
                a.set_home_position()
        daemon(homing)
        time.sleep(0.2)
    """,
    # A value the package made for the call, let go by the Python code it reached (the frame
    # below holds the last reference while that code waits).
    "setpoint-into-a-subclass-property-that-waits": """
        import math
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        class Actuator(KavrelActuatorVirtual):
            _setpoint = store_that_waits("_setpoint_deg", math.degrees, math.radians)
        a = Actuator(address=0x10)
        a.watched = True
        daemon(lambda: a.change_setpoint(1.5))
        assert inside.wait(10)
    """,
    "load-into-a-subclass-property-that-waits": """
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        class Actuator(KavrelActuatorVirtual):
            _load_value = store_that_waits("_load_nm", lambda v: round(v * 1000.0), lambda v: v / 1000.0)
        a = Actuator(address=0x10)
        a.watched = True
        daemon(lambda: a.change_load(0.25))
        assert inside.wait(10)
    """,
    "feedback-items-into-a-subclass-feedback-store-that-waits": """
        from vkl_api.kavrel_actuator_real import KavrelActuatorReal
        class Actuator(KavrelActuatorReal):
            feedback = store_that_waits("_values", dict)
        emu, a = physical(Actuator)
        a.watched = True
        daemon(lambda: a.set_feedback_items([a.VKL_Items.POSITION_FB]))
        assert inside.wait(10)
    """,
    "path-written-into-a-users-structure-that-waits": """
        class Trim:
            def __init__(self):
                self._gain = 0.0
            @property
            def gain(self):
                return self._gain
            @gain.setter
            def gain(self, value):
                self._gain = round(value, 6)
                del value
                sleeping_callback()  # handed on to a controller that takes its time
        a = virtual()
        a.actuator.trim = Trim()
        daemon(lambda: a._write_path("trim.gain", 2.5))
        assert inside.wait(10)
    """,
    "feedback-items-into-a-subclass-snapshot-store-that-waits": """
        from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual
        class Actuator(KavrelActuatorVirtual):
            _latest_feedback = store_that_waits("_latest", dict)
        a = virtual(Actuator)
        a.watched = True
        daemon(lambda: a.set_feedback_items([a.VKL_Items.POSITION_FB]))
        assert inside.wait(10)
    """,
    "blocking-read-into-a-subclass-low-feedback-store-that-waits": """
        from vkl_api.kavrel_actuator_real import KavrelActuatorReal
        class Actuator(KavrelActuatorReal):
            low_feedback = store_that_waits("_low", dict)
        emu, a = physical(Actuator)
        a.watched = True
        daemon(lambda: a.get_items_blocking([a.VKL_Items.POSITION_FB], timeout=1.0))
        assert inside.wait(10)
    """,
    # An exception caught by the package, alive in its handler while Python code runs.
    "connect-whose-port-raises-an-error-that-waits-to-be-told": """
        from vkl_api.vkl_over_usb import VklOverUsb
        class PortBusy(OSError):
            def __str__(self):
                sleeping_callback()  # asks the system who holds the port
                return "busy"
        class Port:
            is_open = False
            def open(self):
                raise PortBusy()
        t = VklOverUsb(connect_on_init=False)
        t._ser = Port()
        daemon(lambda: t.connect("/dev/null"))
        assert inside.wait(10)
    """,
    "connect-whose-port-fails-to-a-logger-that-waits": """
        from vkl_api.vkl_over_usb import VklOverUsb
        class Logger:
            def error(self, message, *args):
                sleeping_callback()  # a remote log
            warning = info = debug = error
        class Port:
            is_open = False
            def open(self):
                raise OSError(16, "Device or resource busy")
        t = VklOverUsb(connect_on_init=False, logger=Logger())
        t._ser = Port()
        daemon(lambda: t.connect("/dev/null"))
        assert inside.wait(10)
    """,
    "library-validation-with-a-patched-error-formatter-that-waits": """
        from vkl_api import _twin_catalog
        def format_validation_error(exc, source):
            sleeping_callback()  # a formatter that looks the fields up somewhere
            return str(exc)
        _twin_catalog._format_validation_error = format_validation_error
        data = {"actuators": {"m1": {"gear_ratio": "nine"}}}
        daemon(lambda: _twin_catalog.validate_actuator_library_data(data, "library.yaml"))
        assert inside.wait(10)
    """,
    # The package drops a reference that is the last one, and its __del__ waits.
    "polling-thread-dropping-a-feedback-callback-that-replaced-itself": """
        emu, a = physical()
        a.set_feedback_callback(replaced_by_itself("set_feedback_callback", lambda: a))
        emu.send(0x10, [69, 0, 0, 128, 63])
        assert inside.wait(10)
    """,
    "polling-thread-dropping-an-error-callback-that-replaced-itself": """
        emu, a = physical()
        a.set_error_callback(replaced_by_itself("set_error_callback", lambda: a))
        emu.send(0x10, [130, 1, 0, 0, 0])
        assert inside.wait(10)
    """,
    "step-dropping-a-feedback-callback-that-replaced-itself": """
        a = virtual(feedback=replaced_by_itself("set_feedback_callback", lambda: a))
        daemon(lambda: a.step(steps=10**9))
        assert inside.wait(10)
    """,
    "polling-thread-dropping-a-replaced-callback-map": """
        from emulator import Emulator
        from vkl_api.vkl_over_usb import VklOverUsb
        emu = Emulator().start()
        t = VklOverUsb(emu.port)
        class Listener:
            def __call__(self, address, data, priority):
                t.callbacks = {}  # listening stops: the old map goes with the frame that called us
            def __del__(self):
                sleeping_callback()
        t.set_callback(0x10, Listener())
        emu.send(0x10, [69, 0, 0, 128, 63])
        assert inside.wait(10)
    """,
    "send-dropping-a-python-transport-that-waits-when-freed": """
        from vkl_api.kavrel_actuator_real import KavrelActuatorReal
        class Link:
            def set_callback(self, address, callback): pass
            def remove_callback(self, address): pass
            def send_VKL(self, address, data, **kwargs):
                a._adapter = None  # the sending frame holds the last reference
            def __del__(self):
                sleeping_callback()  # closes its socket
        class Actuator(KavrelActuatorReal):
            can_high_speed = property(lambda self: False, lambda self, v: None)
        a = Actuator(Link(), 0x10)
        daemon(lambda: a.change_position_setpoint(1.0))
        assert inside.wait(10)
    """,
    "control-type-dropping-a-twin-proxy-that-replaced-itself": """
        class Recording:
            def __init__(self, twin):
                self.__dict__.update(twin=twin, calls=[])
            def __getattr__(self, name):
                return getattr(self.twin, name)
            def set_control_type(self, control_type):
                self.calls.append(control_type)
                self.twin.set_control_type(control_type)
                a.actuator = Recording(self.twin)  # a new recording for each control type
            def __del__(self):
                if self.calls:
                    sleeping_callback()  # writes the recording out
        a = virtual()
        a.actuator = Recording(a.actuator)
        daemon(lambda: a.change_mode(a.Mode.SPEED))
        assert inside.wait(10)
    """,
    "blink-dropping-a-logger-that-rotated-itself": """
        class RotatingLog:
            def __init__(self):
                self.lines = []
            def info(self, message, *args):
                self.lines.append(message)
                a.logger = RotatingLog()  # a new file for each message
            warning = error = debug = info
            def __del__(self):
                if self.lines:
                    sleeping_callback()  # flushes its file
        a = virtual()
        a.logger = RotatingLog()
        daemon(a.blink)
        assert inside.wait(10)
    """,
    # Python code run in the middle of a native store.
    "step-storing-feedback-under-an-items-hash-that-waits": """
        import collections
        a = virtual(feedback=lambda address, values: None)
        Items = type(a.VKL_Items.POSITION_FB)
        plain_hash = Items.__hash__
        hashed = collections.Counter()
        def counted_hash(member):
            # A profiler's wrapper: its figure shown on the class (a change of the class).
            hashed[member.name] += 1
            Items.hash_calls = hashed.total()
            if hashed[member.name] == 2:
                sleeping_callback()  # it flushes its figures
            return plain_hash(member)
        Items.__hash__ = counted_hash
        daemon(lambda: a.step(steps=10**9))
        assert inside.wait(10)
    """,
    "library-validation-through-a-patched-entry-class-that-waits": """
        from vkl_api import _twin_catalog
        class Entry(_twin_catalog.ActuatorLibraryEntry):
            @classmethod
            def model_validate(cls, spec, **kwargs):
                sleeping_callback()  # checks the entry against a remote catalogue
        _twin_catalog.ActuatorLibraryEntry = Entry
        data = {"actuators": {"m1": {"gear_ratio": 9.0}, "m2": {"gear_ratio": 6.0}}}
        daemon(lambda: _twin_catalog.validate_actuator_library_data(data, "library.yaml"))
        assert inside.wait(10)
    """,
}


@pytest.fixture(scope="module")
def hook_twin_paths(tmp_path_factory):
    return build_twin(tmp_path_factory.mktemp("exit-hook"), model="H", step_hook=True)


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_while_a_daemon_thread_is_inside(case, hook_twin_paths):
    program = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(EXIT_CASES[case])
    argv = [str(p) for p in hook_twin_paths]
    runs = [(mode, subprocess.Popen([sys.executable, *mode, "-c", program, *argv], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace"))
            for mode in ([], ["-X", "dev"]) for _ in range(RUNS)]
    failures = []
    for mode, p in runs:
        try:
            out, _ = p.communicate(timeout=EXIT_GUARD_S)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            failures.append((mode, "did not exit", out[-2000:]))
            continue
        if p.returncode != 0 or "Fatal Python error" in out or "transport freed" in out:
            failures.append((mode, p.returncode, out[-2000:]))
    assert not failures, failures


# ---- other threads during a long run -------------------------------------------------------

def started(twin=None):
    a = KavrelActuatorVirtual(twin, 0x10) if twin is not None else KavrelActuatorVirtual(address=0x10)
    if twin is None:
        a.set_actuator("VKL_REF_TWIN")
    a.connect()
    a.start()
    return a


def ticks_for(a, seconds):
    """A tick count that the actuator's native road runs in about `seconds` on this build."""
    n = 20000
    t0 = time.perf_counter()
    a.step(steps=n)
    return max(int(n * seconds / (time.perf_counter() - t0)), 50000)


def log_bytes(a):
    return {name: bytes(memoryview(getattr(a.telemetry_log, name))) for name in SERIES_NAMES}


class Waiter:
    """A thread that sleeps 1 ms at a time and counts its wake-ups; `action(n)` runs on each."""

    def __init__(self, action=None):
        self.wakes = 0
        self.action = action
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            time.sleep(0.001)
            self.wakes += 1
            if self.action is not None:
                self.action(self.wakes)

    def stop(self):
        self._stop = True
        self._thread.join(10)


def test_a_waiting_thread_runs_during_a_long_step_and_its_changes_count_between_ticks():
    a = started()
    n = ticks_for(a, 0.5)
    changes = []  # (tick count seen, load set)

    def change_load(wake):
        # Every few wake-ups a new load, as a controller thread would set it, once ticks ran
        # since the last (the run may give the lock up for long while storage is backed).
        if wake % 3 == 0 and len(changes) < 20 and (not changes or changes[-1][0] != a._simulation_step_count):
            load = 0.01 * (len(changes) + 1)
            changes.append((a._simulation_step_count, load))
            a.change_load(load)

    start = a._simulation_step_count
    native = virtual_module._native_tick_count()
    waiter = Waiter(change_load)
    time.sleep(0.01)
    interval = sys.getswitchinterval()
    # A run hands the lock over every switch interval, as the interpreter's own loop does: at
    # 1 ms that is hundreds of chances in the run.  A run that keeps the lock lets the thread
    # wake only before and after it (two or three wake-ups, however long it runs); ten leaves
    # room for a loaded machine, where a woken thread may wait long for a CPU.
    sys.setswitchinterval(0.001)
    try:
        w0, t0 = waiter.wakes, time.perf_counter()
        a.step(steps=n)
        elapsed = time.perf_counter() - t0
    finally:
        sys.setswitchinterval(interval)
    waiter.stop()
    woke = waiter.wakes - w0
    assert woke >= 10, (woke, elapsed)
    assert virtual_module._native_tick_count() - native >= n // 2
    changes = [(c - start, load) for c, load in changes if c - start < n]
    assert any(0 < at < n for at, _ in changes), ("no change fell inside the run", changes)
    # The same ticks with each change made between two calls, at the tick it was seen at.
    b = started()
    b.step(steps=start)
    done = 0
    for at, load in changes:
        if at > done:
            b.step(steps=at - done)
            done = at
        b.change_load(load)
    b.step(steps=n - done)
    assert a._simulation_step_count == b._simulation_step_count
    assert log_bytes(a) == log_bytes(b)


class Interrupted(Exception):
    pass


def test_an_exception_raised_from_another_thread_ends_a_long_step_at_its_next_turn():
    """A watchdog thread raises an exception in the stepping thread (PyThreadState_SetAsyncExc):
    the interpreter raises it at that thread's next turn, which a long step gives it between
    slices of ticks as the interpreter's own loop gives it between instructions.  The ticks
    run until then are counted and logged."""
    a = started()
    n = ticks_for(a, 0.5)
    me = threading.get_ident()

    def watchdog():
        time.sleep(0.02)
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(me), ctypes.py_object(Interrupted))

    start, rows = a._simulation_step_count, len(a.telemetry_log.time)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    t = threading.Thread(target=watchdog)
    try:
        t.start()
        with pytest.raises(Interrupted):
            a.step(steps=n)
    finally:
        sys.setswitchinterval(interval)
        t.join(10)
    ran = a._simulation_step_count - start
    assert 0 < ran < n
    assert len(a.telemetry_log.time) - rows == ran
    a.step(steps=5)
    assert a._simulation_step_count - start == ran + 5


LOCK_WHILE_BACKING = """\
import json, sys, threading, time
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
SERIES = [n for n in VirtualActuatorLog.__slots__ if n not in ("TIME_STEP", "time_start")]
a = KavrelActuatorVirtual(address=0x10)
a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
logs, cleared, wakes, running = [a.telemetry_log], [], [], [True]

def meddle(k):
    # Now and then the log replaced by a fresh one and the one before it
    # emptied (its storage given up, perhaps while the run backs its pages),
    # else the actuator stepped from here.
    if k % 3 == 0 and len(logs) < 40:
        logs.append(VirtualActuatorLog())
        a.telemetry_log = logs[-1]
        old = logs[-2]
        cleared.append(len(old.time))
        for name in SERIES:
            getattr(old, name).clear()
    else:
        a.step(steps=3)

def waiter():
    while running[0]:
        time.sleep(0.001)
        wakes.append(time.perf_counter())
        meddle(len(wakes))

rows, count = len(a.telemetry_log.time), a._simulation_step_count
threading.Thread(target=waiter, daemon=True).start()
time.sleep(0.01)
sys.setswitchinterval(60.0)
t0 = time.perf_counter()
a.step(steps=600000)
t1 = time.perf_counter()
running[0] = False
time.sleep(0.05)
print(json.dumps({"wakes": sum(t0 < w < t1 for w in wakes), "logs": len(logs),
                  "rows": sum(len(log.time) for log in logs) + sum(cleared) - rows,
                  "ticks": a._simulation_step_count - count}))
"""


def _kernel_backs_pages_ahead():
    # MADV_POPULATE_WRITE, which backs the pages ahead, came with Linux 5.14.
    if not sys.platform.startswith("linux"):
        return False
    release = tuple(int(p) for p in re.findall(r"\d+", os.uname().release)[:2])
    return release >= (5, 14)


@pytest.mark.skipif(not _kernel_backs_pages_ahead(), reason="log pages are backed ahead on Linux 5.14 and later")
def test_another_thread_runs_and_changes_the_log_while_a_long_step_backs_fresh_storage():
    """With a switch interval far longer than the run, no turn is due during it; the pages of
    a fresh log's storage are backed with the lock given up (a first touch of new memory takes
    the kernel long on a busy machine), and a thread that waits for the lock runs meanwhile:
    there it replaces the log, empties the one before (whose storage the run may be backing)
    and steps the actuator itself.  Every tick's row lands in exactly one log.  In a fresh
    interpreter: a log of this process's own, freed earlier, would be reused."""
    out = subprocess.run([sys.executable, "-c", LOCK_WHILE_BACKING], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got["wakes"] >= 3 and got["logs"] >= 2, got
    assert got["rows"] == got["ticks"], got


MEDDLED_STEP = """\
import json, sys, threading, time
from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual, VirtualActuatorLog
SERIES = [n for n in VirtualActuatorLog.__slots__ if n not in ("TIME_STEP", "time_start", "time")]
TICKS, how = 150_000, sys.argv[1]

def started():
    a = KavrelActuatorVirtual(address=0x10)
    a.set_actuator("VKL_REF_TWIN"); a.connect(); a.start()
    a.change_position_setpoint(0.5)
    return a

a = started()
logs, views, turns, running = [a.telemetry_log], [], [0], [True]

def meddle():
    log = a.telemetry_log
    if how == "views" and 24_000 < len(log.T_fb) < 48_000 and len(views) < 40:
        views.append([memoryview(getattr(log, n)) for n in SERIES])
    elif how == "read":
        for n in SERIES:
            s = getattr(log, n)
            if len(s):
                s[-1]
    elif how == "step":
        a.step(steps=3)
    elif how == "replace" and len(log.T_fb) > 24_000:
        logs.append(VirtualActuatorLog())
        a.telemetry_log = logs[-1]

def waiter():
    while running[0]:
        time.sleep(0)  # the lock given up, and asked for again
        if running[0]:
            turns[0] += 1
            meddle()

# With a switch interval far longer than the run, this thread keeps the lock but where a step
# gives it up to back storage: every turn of the waiter falls in such a window.
sys.setswitchinterval(60.0)
t = threading.Thread(target=waiter, daemon=True)
t.start()
for _ in range(TICKS // 5000):
    a.step(steps=5000)
running[0] = False
t.join()
ticks = a._simulation_step_count
ref = started()
ref.step(steps=ticks)
want = {n: list(getattr(ref.telemetry_log, n)) for n in SERIES}
got = {n: sum((list(getattr(log, n)) for log in logs), []) for n in SERIES}
bad = [n for n in SERIES if got[n] != want[n]]
torn = [i for i, vs in enumerate(views) if any(v.tolist() != want[n][:len(v)] for n, v in zip(SERIES, vs))]
print(json.dumps({"turns": turns[0], "logs": len(logs), "views": len(views), "bad": bad, "torn": torn,
                  "rows": len(got["T_fb"]), "ticks": ticks}))
"""


@pytest.mark.parametrize("how", ["views", "read", "step", "replace"])
def test_a_thread_meddling_while_a_long_step_moves_its_columns_out_of_the_heap(how):
    """A fresh log's columns start in heap blocks and move into mappings of their own once they
    hold some tens of thousands of values; the new mapping is made and backed with the lock
    given up, and the column moves into it once the lock is back.  A thread that gets the lock
    meanwhile (and only then) takes views of every series, reads them, steps the actuator
    itself or replaces the log.  It gets such a turn at all only where the lock is given up
    for the move (calls of 5,000 ticks into heap blocks need no other backing).  Every tick's
    row lands once, in order, with the values a run alone gives, and every view keeps the
    values it was taken with.  In a fresh interpreter, so that the mappings are new."""
    out = subprocess.run([sys.executable, "-c", MEDDLED_STEP, how], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got["turns"] >= 1, got  # (none where the lock is kept through the move)
    assert (got["bad"], got["torn"]) == ([], []), got
    assert got["rows"] == got["ticks"], got
    assert got["logs"] >= 2 or how != "replace", got
    assert got["views"] >= 1 or how != "views", got


def test_physical_feedback_arrives_during_a_long_simulated_run(emulator, make_transport):
    transport = make_transport(emulator)
    real = KavrelActuatorReal(transport, 0x10)
    got = []
    real.set_feedback_callback(lambda address, values: got.append(time.perf_counter()))
    stream = emulator.stream(0x10, [69, *f32(1.5)], 500)
    try:
        wait_until(lambda: len(got) >= 5)
        a = started()
        n = ticks_for(a, 0.5)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.001)
        try:
            t0 = time.perf_counter()
            a.step(steps=n)
            t1 = time.perf_counter()
        finally:
            sys.setswitchinterval(interval)
    finally:
        stream.stop()
    during = [t for t in got if t0 <= t <= t1]
    # Frames arrive every 2 ms; the polling thread must have delivered them as they came, a
    # few at each hand-over (every switch interval, 1 ms here): one per 30 ms leaves room for
    # a loaded machine (a run that keeps the lock lets it deliver a dozen a second).
    assert len(during) >= (t1 - t0) / 0.03, (len(during), t1 - t0)
    assert math.isclose(real.feedback[real.VKL_Items.SPEED_FB], 1.5)


# ---- another tool's frame evaluator ----------------------------------------------------------

FOREIGN_EVALUATOR = r"""
#include <Python.h>
static _PyFrameEvalFunction prev;
static long long seen;
static PyObject *foreign(PyThreadState *ts, struct _PyInterpreterFrame *f, int exc) {
    ++seen;
    return prev(ts, f, exc);
}
void foreign_install(void) {
    PyInterpreterState *i = PyInterpreterState_Get();
    prev = _PyInterpreterState_GetEvalFrameFunc(i);
    _PyInterpreterState_SetEvalFrameFunc(i, foreign);
}
void foreign_remove(void) { _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), prev); }
long long foreign_frames(void) { return seen; }
"""


@pytest.fixture(scope="module")
def foreign_evaluator(tmp_path_factory):
    """A profiler-like tool's evaluator (counts frames, chains to the one it found)."""
    d = tmp_path_factory.mktemp("foreign-eval")
    src, lib = d / "foreign.c", d / "libforeign.so"
    src.write_text(FOREIGN_EVALUATOR)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_paths()['include']}", "-o", str(lib),
                    str(src)], check=True)
    dll = ctypes.PyDLL(str(lib))
    dll.foreign_frames.restype = ctypes.c_longlong
    return dll


def test_another_evaluator_coming_and_going_mid_run(hook_twin_paths, foreign_evaluator):
    dll = foreign_evaluator
    lib, bindings = (str(p) for p in hook_twin_paths)
    hook_type = ctypes.CFUNCTYPE(None)
    # The same script on the native road and on the generic one (a proxy of an identical twin).
    sides = {}
    for road in ("native", "generic"):
        w = ActuatorWrapper(lib, bindings)
        a = started(w if road == "native" else Proxy(w))
        setter = w._lib._dll.DT_set_step_hook
        setter.argtypes = [ctypes.c_void_p]
        sides[road] = (a, setter)

    def fire_once(setter, action):
        # A step hook that acts on its first call inside a run, then removes itself.
        def hook():
            setter(None)
            action()
        thunk = hook_type(hook)
        setter(ctypes.cast(thunk, ctypes.c_void_p))
        return thunk

    def script(road, record):
        a, setter = sides[road]
        a.step(steps=500)
        keep = fire_once(setter, dll.foreign_install if record else (lambda: None))
        a.step(steps=3000)                   # installed inside this run's twin step
        if record:
            frames = dll.foreign_frames()
            (lambda: None)()
            assert dll.foreign_frames() > frames  # it is there
        a.step(steps=3000)                   # there for all of this one
        keep = fire_once(setter, dll.foreign_remove if record else (lambda: None))
        a.step(steps=3000)                   # removed inside this run's twin step
        del keep
        before = virtual_module._native_tick_count()
        a.step(steps=3000)
        return virtual_module._native_tick_count() - before

    native_after = script("native", True)
    script("generic", False)
    # Gone: the native road is on again.
    assert native_after >= 2900
    # While it was there, and on the way in and out, results are those of the generic road.
    assert log_bytes(sides["native"][0]) == log_bytes(sides["generic"][0])
    assert sides["native"][0].get_feedback() == sides["generic"][0].get_feedback()
