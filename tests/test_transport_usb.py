"""VklOverUsb against the pty device emulator: frames written, frames read,
resynchronisation, dispatch, connection lifecycle and adapter discovery."""

import logging
import sys
import threading
import time
import types
import warnings
from types import SimpleNamespace

import pytest
import serial
import serial.tools.list_ports

from conftest import wait_until
from emulator import HEADER_LENGTH, MAX_PAYLOAD, START, TRAILER, encode_frame
from vkl_api import _protocol, vkl_over_usb
from vkl_api.vkl_over_usb import VKL_over_USB, VklOverUsb

ADDR = 0x20
OTHER = 0x21


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def send_until_received(emu, rx, address, payload, timeout=8.0):
    """Write a good frame again and again until the reader has picked one up.

    Used after a fault whose recovery depends on a read time-out: whenever the
    reader is back in step, one of the frames gets through."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        emu.send(address, payload)
        try:
            rx.wait(1, timeout=0.3)
            return
        except AssertionError:
            pass
    raise AssertionError("the reader never resynchronised")


@pytest.fixture
def rx(transport, receiver):
    r = receiver()
    transport.set_callback(ADDR, r)
    return r


# -- frames written -------------------------------------------------------------

class TestSendFrames:
    @pytest.mark.parametrize("address, payload, priority, high_speed, word", [
        (ADDR, [], True, False, b"\x20\x40"),                        # empty payload: 5 bytes
        (ADDR, [0x01, 0x10, 0x27, 0x00, 0x00], True, False, b"\x20\x40"),  # typical command
        (0x3FFF, list(range(MAX_PAYLOAD)), True, True, b"\xff\xff"),  # largest payload, top address
        (0, [0xC1], False, False, b"\x00\x00"),
        (0x1234, [255, 0], False, True, b"\x34\x92"),
    ])
    def test_exact_bytes(self, transport, emulator, address, payload, priority, high_speed, word):
        assert transport.send_VKL(address, payload, priority, high_speed) is True
        frame = emulator.wait_frames(1)[0]
        assert (frame.address, frame.payload, frame.priority, frame.high_speed) == (
            address, payload, priority, high_speed)
        assert emulator.raw_received() == bytes([START]) + word + bytes([len(payload)] + payload + [TRAILER])

    def test_defaults_priority_set_high_speed_clear(self, transport, emulator):
        transport.send_VKL(ADDR, [7])
        transport.send_VKL(address=ADDR, data=[8], can_high_speed=True)
        a, b = emulator.wait_frames(2)
        assert (a.priority, a.high_speed) == (True, False)
        assert (b.priority, b.high_speed) == (True, True)

    def test_arguments_converted(self, transport, emulator):
        assert transport.send_VKL(32.9, [1], priority=0, can_high_speed="yes") is True
        assert transport.send_VKL(True, [2], priority=[]) is True
        a, b = emulator.wait_frames(2)
        assert (a.address, a.priority, a.high_speed) == (32, False, True)
        assert (b.address, b.priority) == (1, False)

    def test_each_frame_is_one_write(self, transport, emulator):
        writes = []
        real_write = transport._ser.write

        class Port:
            is_open = True

            def write(self, data):
                writes.append(data)
                return real_write(data)

        transport._ser, real = Port(), transport._ser
        try:
            transport.send_VKL(ADDR, [1, 2, 3])
        finally:
            transport._ser = real
        assert writes == [encode_frame(ADDR, [1, 2, 3], priority=True)]
        assert type(writes[0]) is bytes


class TestSendRefusals:
    @pytest.fixture
    def log(self, caplog):
        caplog.set_level(logging.DEBUG)
        return caplog

    @pytest.mark.parametrize("address, data, level, text", [
        (16384, [1], logging.ERROR, "Invalid VKL ID: 16384"),
        (-1, [1], logging.ERROR, "Invalid VKL ID: -1"),
        (2 ** 70, [1], logging.ERROR, f"Invalid VKL ID: {2 ** 70}"),
        (16, [0] * (MAX_PAYLOAD + 1), logging.WARNING, f"Invalid payload length for address 16 - len {MAX_PAYLOAD + 1}"),
        (16.7, [0] * 300, logging.WARNING, "Invalid payload length for address 16 - len 300"),
    ])
    def test_bad_address_or_length(self, transport, emulator, log, address, data, level, text):
        assert transport.send_VKL(address, data) is False
        assert [(r.levelno, r.getMessage()) for r in log.records] == [(level, text)]
        assert all(r.name == transport.logger.name for r in log.records)
        transport.send_VKL(ADDR, [9])  # the line carries only what came after
        assert [f.payload for f in emulator.wait_frames(1)] == [[9]]

    @pytest.mark.parametrize("where", ["instance", "class", "module function"])
    @pytest.mark.parametrize("check, function, text", [
        ("check_vkl_id_range", "is_valid_vkl_address", "Invalid VKL ID: 32"),
        ("check_vkl_payload_size", "is_valid_vkl_payload", "Invalid payload length for address 32 - len 2"),
    ])
    def test_check_replaced_between_sends(self, transport, emulator, log, monkeypatch, where, check, function, text):
        # A send that passed the checks must not make the next one skip a
        # check replaced in the meantime, wherever the replacement sits.
        from vkl_api import _vkl
        assert transport.send_VKL(ADDR, [1, 2]) is True
        refuse = lambda *args: False  # noqa: E731
        if where == "instance":
            monkeypatch.setattr(transport, check, refuse, raising=False)
        elif where == "class":
            monkeypatch.setattr(_vkl.VKL, check, staticmethod(refuse))
        else:
            monkeypatch.setattr(_vkl, function, refuse)
        assert transport.send_VKL(ADDR, [1, 2]) is False
        assert [r.getMessage() for r in log.records] == [text]
        monkeypatch.undo()
        assert transport.send_VKL(ADDR, [3]) is True
        assert [f.payload for f in emulator.wait_frames(2)] == [[1, 2], [3]]

    def test_closed_port(self, make_transport, emulator, log):
        t = make_transport(emulator, connect_on_init=False)
        assert t.send_VKL(ADDR, [1]) is False
        assert messages(log) == ["Serial port not connected"]
        assert log.records[0].levelno == logging.WARNING

    @pytest.mark.parametrize("data, error, text", [
        ((1, 2, 3), TypeError, "Argument 'data' has incorrect type (expected list, got tuple)"),
        (None, TypeError, "Argument 'data' has incorrect type (expected list, got NoneType)"),
        (b"\x01", TypeError, "Argument 'data' has incorrect type (expected list, got bytes)"),
        (type("L", (list,), {})([1]), TypeError, "Argument 'data' has incorrect type (expected list, got L)"),
    ])
    def test_data_must_be_a_list(self, transport, log, data, error, text):
        with pytest.raises(error) as e:
            transport.send_VKL(16384, data)  # bad address too: the type check comes first
        assert str(e.value) == text
        assert log.records == []

    def test_address_type(self, transport, log):
        with pytest.raises(TypeError, match=r"^Argument 'address' has incorrect type \(expected int, got str\)$"):
            transport.send_VKL("5", [1])
        assert log.records == []

    @pytest.mark.parametrize("connected", [True, False])
    @pytest.mark.parametrize("element, error", [(256, ValueError), (-1, ValueError), ("a", TypeError),
                                                (1.5, TypeError)])
    def test_bad_payload_element_raises_even_on_a_closed_port(self, make_transport, emulator, log, connected,
                                                               element, error):
        t = make_transport(emulator, connect_on_init=connected)
        with pytest.raises(error):
            t.send_VKL(ADDR, [1, element])
        assert log.records == []
        if connected:
            # Once a later frame has arrived, anything the refused call wrote would be there.
            t.send_VKL(ADDR, [9])
            emulator.wait_frames(1)
            assert emulator.raw_received() == encode_frame(ADDR, [9], priority=True)
        else:
            assert emulator.raw_received() == b""

    def test_write_error_reaches_the_caller(self, transport):
        class Port:
            is_open = True

            def write(self, data):
                raise serial.SerialTimeoutException("Write timeout")

        transport._ser, real = Port(), transport._ser
        try:
            with pytest.raises(serial.SerialTimeoutException):
                transport.send_VKL(ADDR, [1])
        finally:
            transport._ser = real


class TestSendThroughTheInstance:
    """The checks and constants come from the instance; a replaced protocol
    function in the module is used as it stands, with the same outcome."""

    @pytest.fixture(params=["native", "replaced builder"])
    def builder(self, request, monkeypatch):
        calls = []
        if request.param == "replaced builder":
            original = vkl_over_usb.build_usb_address_flags

            def builder(address, **kw):
                calls.append((address, kw))
                return original(address, **kw)

            monkeypatch.setattr(vkl_over_usb, "build_usb_address_flags", builder)
        return calls

    def test_address_outside_field_raises_in_both_paths(self, make_transport, emulator, builder):
        class Lenient(VklOverUsb):
            @staticmethod
            def check_vkl_id_range(can_id):
                return True

        t = make_transport(emulator, cls=Lenient)
        for address in (0x4000, 0xFFFF, 0x10000, -1):
            with pytest.raises(ValueError):
                t.send_VKL(address, [1])
        t.send_VKL(ADDR, [2], priority=False, can_high_speed=True)
        frame = emulator.wait_frames(1)[0]
        assert (frame.address, frame.payload, frame.priority, frame.high_speed) == (ADDR, [2], False, True)
        if builder:
            assert builder[-1] == (ADDR, {"priority": False, "can_high_speed": True})

    @pytest.mark.parametrize("word", [0x10000, -1, 1.5, "x"])
    def test_flag_word_packed_by_struct(self, transport, monkeypatch, word):
        import struct
        monkeypatch.setattr(vkl_over_usb, "build_usb_address_flags", lambda a, **kw: word)
        with pytest.raises(struct.error):
            transport.send_VKL(ADDR, [1])

    def test_replaced_builder_word_written(self, transport, emulator, monkeypatch):
        monkeypatch.setattr(vkl_over_usb, "build_usb_address_flags", lambda a, **kw: 0x8123)
        transport.send_VKL(ADDR, [1])
        frame = emulator.wait_frames(1)[0]
        assert (frame.address, frame.priority, frame.high_speed) == (0x0123, False, True)

    def test_subclass_constants_and_checks(self, make_transport, emulator, caplog):
        class Framed(VklOverUsb):
            _CRC_MAGIC_NUMBER = 0x99

            def check_vkl_payload_size(self, payload):
                return len(payload) <= 2

        t = make_transport(emulator, cls=Framed)
        assert t.send_VKL(ADDR, [1, 2, 3]) is False
        assert t.send_VKL(ADDR, [1, 2]) is True
        expected = encode_frame(ADDR, [1, 2], priority=True, trailer=0x99)
        # The emulator does not decode a frame with a foreign trailer: wait for its bytes.
        wait_until(lambda: len(emulator.raw_received()) >= len(expected))
        assert emulator.raw_received() == expected


# -- frames read ------------------------------------------------------------------

class TestReceive:
    @pytest.mark.parametrize("payload", [[], [0x45, 1, 2, 3, 4], list(range(MAX_PAYLOAD))])
    def test_payload_handed_over(self, emulator, rx, transport, payload):
        emulator.send(ADDR, payload)
        [(address, got, priority_bit)] = rx.wait(1)
        assert (address, got, priority_bit) == (ADDR, payload, 0)
        assert type(got) is list and all(type(b) is int for b in got)
        assert rx.threads == [transport._polling_thread]

    def test_priority_bit_and_high_speed(self, emulator, rx):
        emulator.send_frames([(ADDR, [1], True, False), (ADDR, [2], False, True), (ADDR, [3], True, True)])
        assert rx.wait(3) == [(ADDR, [1], 1), (ADDR, [2], 0), (ADDR, [3], 1)]

    def test_frames_go_to_their_own_callbacks(self, emulator, transport, receiver):
        a, b = receiver(), receiver()
        transport.set_callback(0x10, a)
        transport.set_callback(0x3FFF, b)
        emulator.send_frames([(0x10, [1]), (0x3FFF, [2]), (0x10, [3])])
        assert a.wait(2) == [(0x10, [1], 0), (0x10, [3], 0)]
        assert b.wait(1) == [(0x3FFF, [2], 0)]

    def test_unregistered_address_consumed_quietly(self, emulator, rx, caplog):
        caplog.set_level(logging.DEBUG)
        emulator.send_frames([(OTHER, [1, 2]), (0, [3]), (ADDR, [4]), (OTHER, []), (ADDR, [5])])
        assert rx.wait(2) == [(ADDR, [4], 0), (ADDR, [5], 0)]
        assert caplog.records == []

    def test_callback_replaced_and_removed_while_running(self, emulator, transport, rx, receiver):
        emulator.send(ADDR, [1])
        rx.wait(1)
        second = receiver()
        transport.set_callback(ADDR, second)
        emulator.send(ADDR, [2])
        second.wait(1)
        transport.remove_callback(ADDR)
        emulator.send(ADDR, [3])
        transport.set_callback(OTHER, rx)
        emulator.send(OTHER, [4])
        rx.wait(2)
        assert rx.payloads == [[1], [4]] and second.payloads == [[2]]

    def test_callback_runs_under_the_lock(self, emulator, transport, receiver):
        held = []
        rx = receiver(lambda *a: held.append(transport.lock._is_owned()))
        transport.set_callback(ADDR, rx)
        emulator.send(ADDR, [1])
        rx.wait(1)
        assert wait_until(lambda: held) and held == [True]
        assert transport.lock.acquire(timeout=1.0)
        transport.lock.release()


class TestResynchronisation:
    @pytest.fixture
    def log(self, caplog):
        caplog.set_level(logging.DEBUG)
        return caplog

    @pytest.mark.parametrize("bad", [
        pytest.param(bytes(range(0x10, 0x20)), id="garbage"),
        pytest.param(b"\x00", id="one stray byte before a frame"),
        pytest.param(encode_frame(ADDR, [1, 2, 3], trailer=TRAILER ^ 0xFF), id="wrong trailer"),
        pytest.param(encode_frame(ADDR, [1, 2], length=MAX_PAYLOAD + 1), id="length above the limit"),
        pytest.param(encode_frame(ADDR, [1, 2], length=255), id="length 255"),
    ])
    def test_bad_bytes_then_good_frame(self, emulator, rx, log, bad):
        emulator.send_raw(bad + encode_frame(ADDR, [0x77]) + encode_frame(ADDR, [0x78]))
        emulator.send(ADDR, [0x79])  # frames arrive in order: once this one is in, all are
        # A dropped header is not searched again: after one stray byte the next
        # header read swallows the first good frame's start.
        expected = [[0x78]] if bad == b"\x00" else [[0x77], [0x78]]
        wait_until(lambda: [0x79] in rx.payloads)
        assert rx.payloads == expected + [[0x79]]
        assert log.records == []

    def test_bytes_read_for_a_bad_frame_are_discarded(self, emulator, rx):
        # The wrong-trailer frame's payload holds a complete frame; it was read
        # with the bad frame and is not looked at again.
        inner = encode_frame(ADDR, [0x11])
        bad = encode_frame(ADDR, list(inner), trailer=TRAILER ^ 0xFF)
        emulator.send_raw(bad + encode_frame(ADDR, [0x22]) + encode_frame(ADDR, [0x23]))
        assert [c[1] for c in rx.wait(2)] == [[0x22], [0x23]]

    @pytest.mark.parametrize("missing", [1, 3, 6])
    def test_short_frame(self, emulator, rx, log, missing):
        # 9 bytes: the cut leaves no trailer, a header only, or part of a header.
        emulator.send_short(ADDR, [0x30, 0x31, 0x32, 0x33], missing=missing)
        send_until_received(emulator, rx, ADDR, [0x40])
        assert [0x30, 0x31, 0x32, 0x33] not in rx.payloads
        assert set(map(tuple, rx.payloads)) == {(0x40,)}
        assert log.records == []

    def test_idle_line_then_frames(self, emulator, rx):
        # Header reads that time out on an idle line put the reader out of
        # step; the single-byte hunt finds the next frame.
        time.sleep(1.0)
        emulator.send(ADDR, [1])
        emulator.send(ADDR, [2])
        assert rx.wait(2) == [(ADDR, [1], 0), (ADDR, [2], 0)]

    def test_stall_shorter_than_the_read_timeout(self, emulator, rx):
        emulator.send_stalled(encode_frame(ADDR, [1, 2, 3, 4]), split=HEADER_LENGTH + 1, pause=0.3)
        assert rx.wait(1) == [(ADDR, [1, 2, 3, 4], 0)]

    def test_stall_longer_than_the_read_timeout(self, emulator, rx, log):
        emulator.send_stalled(encode_frame(ADDR, [1, 2, 3, 4]), split=HEADER_LENGTH + 1, pause=1.3)
        send_until_received(emulator, rx, ADDR, [0x40])
        assert set(map(tuple, rx.payloads)) == {(0x40,)}
        assert log.records == []


class TestPollingErrors:
    @pytest.fixture
    def log(self, caplog):
        caplog.set_level(logging.DEBUG)
        return caplog

    def test_callback_error_logged_and_reader_resyncs(self, emulator, transport, receiver, log):
        def action(address, payload, priority_bit):
            if payload == [1]:
                raise ValueError("x")

        rx = receiver(action)
        transport.set_callback(ADDR, rx)
        # The frame right after the failing one is found by the hunt.
        emulator.send_frames([(ADDR, [1]), (ADDR, [2])])
        rx.wait(2)
        emulator.send(ADDR, [3])
        assert [c[1] for c in rx.wait(3)] == [[1], [2], [3]]
        assert [(r.levelno, r.getMessage(), r.name) for r in log.records] == [
            (logging.WARNING, "Error in polling thread: x", transport.logger.name)]
        assert transport.is_connected

    def test_error_text_is_str_of_the_exception(self, emulator, transport, receiver, log):
        errors = iter([KeyError(5), RuntimeError(), OSError(2, "gone")])

        def action(*args):
            raise next(errors)

        transport.set_callback(ADDR, receiver(action))
        emulator.send_frames([(ADDR, [1])] * 3)
        assert wait_until(lambda: len(log.records) == 3)
        assert messages(log) == ["Error in polling thread: 5", "Error in polling thread: ",
                                 "Error in polling thread: [Errno 2] gone"]

    def test_logged_through_the_given_logger(self, emulator, make_transport, receiver, log):
        lg = logging.getLogger("app.link")
        t = make_transport(emulator, logger=lg)
        t.set_callback(ADDR, receiver(lambda *a: 1 / 0))
        emulator.send(ADDR, [1])
        assert wait_until(lambda: log.records)
        assert [(r.name, r.getMessage()) for r in log.records] == [
            ("app.link", "Error in polling thread: division by zero")]

    @pytest.mark.parametrize("exc", [serial.SerialException("boom"), serial.serialutil.PortNotOpenError(),
                                     KeyboardInterrupt(), serial.SerialTimeoutException("t")])
    def test_serial_error_or_interrupt_ends_the_worker(self, emulator, transport, receiver, log, exc):
        def action(*args):
            raise exc

        transport.set_callback(ADDR, receiver(action))
        emulator.send(ADDR, [1])
        thread = transport._polling_thread
        thread.join(5.0)
        assert not thread.is_alive()
        assert not transport.is_connected
        assert not transport._ser.is_open
        assert not transport._polling_thread_event.is_set()
        assert log.records == []
        assert transport.send_VKL(ADDR, [1]) is False
        assert messages(log) == ["Serial port not connected"]

    @pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
    def test_other_base_exceptions_end_the_thread(self, emulator, transport, receiver):
        # Only Exception is caught and logged; SystemExit leaves the worker.
        transport.set_callback(ADDR, receiver(lambda *a: sys.exit(3)))
        emulator.send(ADDR, [1])
        thread = transport._polling_thread
        thread.join(5.0)
        assert not thread.is_alive()

    def test_replaced_parser_with_wrong_arity_logged(self, emulator, rx, monkeypatch, log):
        monkeypatch.setattr(vkl_over_usb, "parse_usb_address_flags", lambda word: (ADDR, 0))
        emulator.send(ADDR, [1])
        assert wait_until(lambda: log.records)
        assert messages(log)[0] == "Error in polling thread: not enough values to unpack (expected 3, got 2)"
        monkeypatch.setattr(vkl_over_usb, "parse_usb_address_flags",
                            lambda word: iter([word & 0xFF, "p", None]))
        emulator.send_frames([(0x3F20, [2]), (0x3F20, [3])])
        assert rx.wait(1)[0] == (ADDR, [2], "p")


class TestReceiveThroughTheInstance:
    def test_subclass_process_pkt_gets_bytes(self, emulator, make_transport):
        got = []

        class Link(VklOverUsb):
            def _process_pkt(self, address, pkt, priority_bit):
                got.append((address, pkt, priority_bit))

        t = make_transport(emulator, cls=Link)
        emulator.send_frames([(ADDR, [1, 2], True), (OTHER, [])])
        assert wait_until(lambda: len(got) == 2)
        assert got == [(ADDR, b"\x01\x02", 1), (OTHER, b"", 0)]

    def test_subclass_payload_limit(self, emulator, make_transport, receiver):
        class Small(VklOverUsb):
            _MAX_PAYLOAD_SIZE = 2

        t = make_transport(emulator, cls=Small)
        rx = receiver()
        t.set_callback(ADDR, rx)
        emulator.send_frames([(ADDR, [1, 2, 3]), (ADDR, [4, 5]), (ADDR, [6])])
        assert [c[1] for c in rx.wait(2)] == [[4, 5], [6]]

    def test_process_pkt_directly(self, make_transport, receiver):
        t = make_transport(connect_on_init=False)
        rx = receiver()
        t.set_callback(ADDR, rx)
        t._process_pkt(ADDR, b"\x01\x02", 1)
        t._process_pkt(OTHER, b"\x03", 0)
        t._process_pkt(ADDR, (3,), "bit")
        assert rx.calls == [(ADDR, [1, 2], 1), (ADDR, [3], "bit")]

    def test_callbacks_table_of_the_instance(self, emulator, transport, receiver):
        class Table(dict):
            pass

        rx = receiver()
        transport.callbacks = Table({ADDR: rx})
        emulator.send(ADDR, [1])
        assert rx.wait(1) == [(ADDR, [1], 0)]


# -- lifecycle ----------------------------------------------------------------------

class TestConstruction:
    def test_without_connecting(self, caplog, monkeypatch):
        caplog.set_level(logging.DEBUG)
        monkeypatch.setattr(serial.tools.list_ports, "comports",
                            lambda: pytest.fail("discovery must not run"))
        t = VklOverUsb(connect_on_init=False)
        assert t._port is None and t._polling_thread is None
        assert t.is_connected is False and t.adapter_address == 1
        assert not t._polling_thread_event.is_set()
        s = t._ser
        assert type(s) is serial.Serial and not s.is_open and s.port is None
        assert (s.baudrate, s.timeout, s.inter_byte_timeout, s.write_timeout) == (115200, 0.8, 0.1, None)
        assert (s.bytesize, s.parity, s.stopbits) == (8, "N", 1)
        assert (s.xonxoff, s.rtscts, s.dsrdtr) == (False, False, False)
        assert caplog.records == []
        assert {"_port", "_ser", "_polling_thread_event", "_polling_thread", "logger", "callbacks",
                "lock", "adapter_address"} <= set(vars(t))

    def test_connected_on_construction(self, emulator, make_transport):
        t = make_transport(emulator)
        assert t.is_connected is True
        assert t._port == emulator.port and t._ser.port == emulator.port and t._ser.is_open
        thread = t._polling_thread
        assert type(thread) is threading.Thread and thread.daemon and thread.is_alive()
        # The thread runs the native worker of this transport.
        assert thread._target.__self__ is t
        assert thread._target.__func__ is VklOverUsb._polling_thread_worker
        assert not isinstance(VklOverUsb._polling_thread_worker, types.FunctionType)

    @pytest.mark.parametrize("port", [5, b"/dev/x", type("S", (str,), {})("/dev/x")])
    def test_port_type(self, port):
        with pytest.raises(TypeError, match=r"^Argument 'port' has incorrect type \(expected str, got "):
            VklOverUsb(port)
        with pytest.raises(TypeError, match="Argument 'port'"):
            VklOverUsb(port, False)

    def test_connect_on_init_truth_tested_first(self):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")

        with pytest.raises(RuntimeError, match="no truth"):
            VklOverUsb(5, Bad())

    def test_logger_kept(self):
        lg = logging.getLogger("app.link")
        assert VklOverUsb(None, False, lg).logger is lg

    def test_no_adapter_found(self, caplog, monkeypatch):
        caplog.set_level(logging.DEBUG)
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [])
        t = VklOverUsb()
        assert not t.is_connected and t._polling_thread is None and t._port == ""
        assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
            ("vkl_api.vkl_over_usb", logging.WARNING, "No serial ports found")]
        assert t.send_VKL(ADDR, [1]) is False

    def test_port_that_cannot_be_opened(self, caplog, tmp_path):
        caplog.set_level(logging.DEBUG)
        missing = str(tmp_path / "ttyMissing")
        t = VklOverUsb(missing)
        assert not t.is_connected and t._port == missing and t._polling_thread is None
        [record] = caplog.records
        assert record.levelno == logging.ERROR
        assert record.getMessage().startswith(f"Couldn't connect to port {missing}: ")
        assert "No such file" in record.getMessage()

    def test_error_after_open_propagates(self, emulator, monkeypatch):
        def flush_fails(self):
            raise serial.SerialException("flush failed")

        monkeypatch.setattr(serial.Serial, "flushOutput", flush_fails)
        with pytest.raises(serial.SerialException, match="flush failed"):
            VklOverUsb(emulator.port)


class TestConnect:
    def test_pending_input_discarded(self, emulator, make_transport, receiver):
        t = make_transport(emulator, connect_on_init=False)
        rx = receiver()
        t.set_callback(ADDR, rx)
        emulator.send(ADDR, [1])
        time.sleep(0.05)
        assert t.connect() is True
        emulator.send(ADDR, [2])
        emulator.send(ADDR, [3])
        assert [c[1] for c in rx.wait(2)] == [[2], [3]]

    def test_empty_port_keeps_the_stored_one(self, emulator, make_transport, monkeypatch):
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: pytest.fail("no discovery"))
        t = make_transport(emulator, connect_on_init=False)
        assert t.connect("") is True and t._port == emulator.port
        assert t.connect(None) is True and t._port == emulator.port

    def test_port_argument_replaces_the_stored_one(self, emulator, make_transport):
        t = make_transport("/dev/nonexistent-vkl", connect_on_init=False)
        assert t.connect(emulator.port) is True and t._port == emulator.port

    def test_failed_name_kept_for_the_next_connect(self, emulator, make_transport, caplog, monkeypatch):
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: pytest.fail("no discovery"))
        t = make_transport(emulator)
        assert t.connect("/dev/nonexistent-vkl") is False
        assert t._port == "/dev/nonexistent-vkl" and not t.is_connected
        assert t.connect() is False
        assert sum("Couldn't connect to port /dev/nonexistent-vkl: " in m for m in messages(caplog)) == 2

    def test_bad_port_type_leaves_the_connection(self, transport, emulator, rx):
        thread = transport._polling_thread
        with pytest.raises(TypeError, match=r"^Argument 'port' has incorrect type \(expected str, got int\)$"):
            transport.connect(5)
        assert transport.is_connected and transport._polling_thread is thread
        emulator.send(ADDR, [1])
        rx.wait(1)

    def test_reconnect_restarts_the_thread(self, transport, emulator, rx):
        old = transport._polling_thread
        assert transport.connect() is True
        new = transport._polling_thread
        assert new is not old and new.is_alive() and not old.is_alive()
        assert transport.is_connected and transport._ser.is_open
        emulator.send(ADDR, [1])
        assert rx.wait(1) == [(ADDR, [1], 0)]
        assert rx.threads == [new]
        transport.send_VKL(ADDR, [2])
        assert emulator.wait_frames(1)[0].payload == [2]

    def test_discovery_when_no_port_known(self, emulator, monkeypatch, make_transport, receiver):
        vid, pid = vkl_over_usb.ADAPTER_USB_VID, vkl_over_usb.ADAPTER_USB_PID_FIRST
        monkeypatch.setattr(serial.tools.list_ports, "comports",
                            lambda: [SimpleNamespace(vid=vid, pid=pid, device=emulator.port)])
        t = make_transport(None)
        assert t.is_connected and t._port == emulator.port
        rx = receiver()
        t.set_callback(ADDR, rx)
        emulator.send(ADDR, [1])
        rx.wait(1)


class TestDisconnect:
    def test_stops_the_thread_which_closes_the_port(self, transport):
        thread = transport._polling_thread
        assert transport.disconnect() is None
        assert not thread.is_alive()
        assert not transport._ser.is_open and not transport.is_connected
        assert transport._polling_thread is thread

    def test_idempotent_and_harmless_unconnected(self, transport, make_transport, emulator, rx):
        thread = transport._polling_thread
        assert transport.disconnect() is None
        assert transport.disconnect() is None
        assert not thread.is_alive() and not transport.is_connected
        assert transport._polling_thread is thread
        fresh = make_transport(connect_on_init=False)
        assert fresh.disconnect() is None
        assert fresh._polling_thread is None and not fresh._ser.is_open
        # The repeated disconnect leaves the transport able to connect again.
        assert transport.connect() is True
        emulator.send(ADDR, [1])
        assert rx.wait(1) == [(ADDR, [1], 0)]

    def test_connect_after_disconnect(self, transport, emulator, rx):
        transport.disconnect()
        assert transport.connect() is True
        emulator.send(ADDR, [1])
        rx.wait(1)

    def test_is_connected_needs_flag_and_open_port(self, transport):
        assert transport.is_connected is True
        transport._polling_thread_event.clear()
        assert transport.is_connected is False
        transport._polling_thread.join(5.0)
        transport._polling_thread_event.set()
        assert transport.is_connected is False  # the worker closed the port


class TestCloseAndBootloader:
    def test_close_twice(self, transport, emulator):
        thread = transport._polling_thread
        transport.close()
        assert not thread.is_alive() and not transport._ser.is_open
        transport.close()
        assert transport.send_VKL(ADDR, [1]) is False

    def test_close_unconnected(self, make_transport, emulator, caplog):
        caplog.set_level(logging.DEBUG)
        t = make_transport(emulator, connect_on_init=False)
        assert t.close() is None
        assert t.close() is None
        assert t._polling_thread is None and not t._ser.is_open and not t.is_connected
        assert caplog.records == []
        # A closed transport connects again on request.
        assert t.connect() is True and t.is_connected

    def test_enter_bootloader(self, transport, emulator):
        thread = transport._polling_thread
        assert transport.enter_bootloader() is None
        frame = emulator.wait_frames(1)[0]
        assert (frame.address, frame.payload, frame.priority, frame.high_speed) == (0, [0xC1], True, False)
        assert emulator.raw_received() == encode_frame(0, [0xC1], priority=True)
        assert not thread.is_alive() and not transport._ser.is_open
        transport.close()

    def test_enter_bootloader_unconnected(self, make_transport, caplog):
        caplog.set_level(logging.DEBUG)
        t = make_transport(connect_on_init=False)
        t.enter_bootloader()
        assert messages(caplog) == ["Serial port not connected"]

    def test_enter_bootloader_through_the_instance(self, make_transport):
        events = []

        class Link(VklOverUsb):
            def send_VKL(self, *args, **kw):
                events.append(("send", args, kw))

            def close(self):
                events.append("close")

        make_transport(connect_on_init=False, cls=Link).enter_bootloader()
        assert events == [("send", (0, [0xC1]), {}), "close"]
        assert VklOverUsb.enter_bootloader.__doc__ == " To put the CAN adapter itself into bootloader mode "


class TestDeprecatedName:
    def test_future_warning_at_the_caller(self, make_transport):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = VKL_over_USB("/dev/ttyVKL", connect_on_init=False)
        assert [(w.category, str(w.message)) for w in caught] == [
            (FutureWarning, "VKL_over_USB is deprecated; use VklOverUsb instead.")]
        assert caught[0].filename == __file__
        assert isinstance(t, VklOverUsb) and t._port == "/dev/ttyVKL"
        assert not t._ser.is_open and t._polling_thread is None
        assert VKL_over_USB.__doc__ == "Deprecated compatibility name for :class:`VklOverUsb`."
        assert VKL_over_USB.__mro__[1] is VklOverUsb

    def test_port_checked_before_the_warning(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(TypeError, match="Argument 'port'"):
                VKL_over_USB(5)
        assert caught == []

    def test_connects_like_the_new_name(self, emulator, receiver):
        with pytest.warns(FutureWarning):
            t = VKL_over_USB(emulator.port)
        try:
            rx = receiver()
            t.set_callback(ADDR, rx)
            emulator.send(ADDR, [1])
            rx.wait(1)
        finally:
            t.close()


# -- discovery ------------------------------------------------------------------------

VID = vkl_over_usb.ADAPTER_USB_VID
LO = vkl_over_usb.ADAPTER_USB_PID_FIRST
HI = vkl_over_usb.ADAPTER_USB_PID_LAST


def port_info(device, vid, pid):
    return SimpleNamespace(device=device, vid=vid, pid=pid)


class TestDiscovery:
    @pytest.fixture
    def ports(self, monkeypatch):
        listed = []
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(listed))
        return listed

    @pytest.mark.parametrize("vid, pid, listed", [
        (VID, LO, True), (VID, HI, True), (VID, LO + 5, True),
        (VID, LO - 1, False), (VID, HI + 1, False),
        (None, LO, False), (VID, None, False), (None, None, False), (0, 0, False),
        (VID + 1, LO, False), (LO, VID, False),
    ])
    def test_filter(self, ports, vid, pid, listed):
        ports.append(port_info("/dev/ttyACM0", vid, pid))
        assert VklOverUsb.get_ports() == (["/dev/ttyACM0"] if listed else [])

    def test_order_of_enumeration(self, ports):
        ports += [port_info("/dev/ttyB", VID, HI), port_info("/dev/ttyS0", None, None),
                  port_info("/dev/ttyA", VID, LO)]
        assert VklOverUsb.get_ports() == ["/dev/ttyB", "/dev/ttyA"]

    def test_get_port_single(self, ports, caplog):
        caplog.set_level(logging.DEBUG)
        ports += [port_info("/dev/ttyS0", None, None), port_info("/dev/ttyUSB3", 0x0403, 0x6001),
                  port_info("/dev/ttyACM1", VID, LO + 1)]
        assert VklOverUsb.get_port() == "/dev/ttyACM1"
        assert caplog.records == []

    def test_get_port_none(self, ports, caplog):
        caplog.set_level(logging.DEBUG)
        ports.append(port_info("/dev/ttyS0", None, None))
        assert VklOverUsb.get_port() == ""
        assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
            ("vkl_api.vkl_over_usb", logging.WARNING, "No serial ports found")]

    def test_get_port_several(self, ports, caplog):
        caplog.set_level(logging.DEBUG)
        ports += [port_info("/dev/ttyACM0", VID, LO), port_info("/dev/ttyACM1", VID, HI)]
        assert VklOverUsb.get_port() == ""
        assert messages(caplog) == ["Found multiple serial ports. Manually select one. Available ports: "
                                    "['/dev/ttyACM0', '/dev/ttyACM1']"]
        assert caplog.records[0].levelno == logging.WARNING

    def test_get_port_uses_the_class_listing(self, monkeypatch):
        monkeypatch.setattr(VklOverUsb, "get_ports", staticmethod(lambda: ["/dev/ttyX"]))
        assert VklOverUsb.get_port() == "/dev/ttyX"

    def test_enumeration_error_propagates(self, monkeypatch):
        def broken():
            raise OSError("no sysfs")

        monkeypatch.setattr(serial.tools.list_ports, "comports", broken)
        with pytest.raises(OSError, match="no sysfs"):
            VklOverUsb.get_port()
        with pytest.raises(OSError, match="no sysfs"):
            VklOverUsb()

    def test_several_adapters_leave_the_transport_unconnected(self, ports, caplog):
        ports += [port_info("/dev/ttyACM0", VID, LO), port_info("/dev/ttyACM1", VID, LO)]
        t = VklOverUsb()
        assert not t.is_connected and t._port == ""
        assert "Available ports: ['/dev/ttyACM0', '/dev/ttyACM1']" in messages(caplog)[-1]
