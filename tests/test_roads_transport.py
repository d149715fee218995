"""VklOverUsb's two roads to the port, side by side against the pty emulator.

A transport whose ``_ser`` is pyserial's own POSIX port drives its descriptor
directly; any other port object (a subclass, a method replaced on the
instance or the class) is driven through its own methods.  Every case below
runs on each road and must give the same frames, drops, log lines and end."""

import gc
import logging
import os
import select
import threading
import time

import pytest
import serial

from vkl_api import vkl_over_usb

from conftest import fill_line, unplug_after_a_frame
from emulator import MAX_PAYLOAD, START, encode_frame

ADDR = 0x20
OTHER = 0x21
GUARD_S = 10.0  # deadlock guard only


class OwnPort(serial.Serial):
    """pyserial's port under a class of its own."""


def _patch_instance(ser):
    # Bound methods stored on the instance: the same code, reached another way.
    ser.read = ser.read
    ser.write = ser.write


ROADS = {
    "native": None,
    "subclass": "subclass",
    "methods on the instance": _patch_instance,
}


def port_for(road, transport):
    if road == "subclass":
        transport._ser = OwnPort(None, 115200, interCharTimeout=0.1, timeout=0.8)
    elif road is not None:
        road(transport._ser)


@pytest.fixture(params=list(ROADS))
def road(request):
    return request.param


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


@pytest.fixture
def road_transport(emulator, make_transport, road):
    def make(**kwargs):
        t = make_transport(emulator, connect_on_init=False, **kwargs)
        port_for(ROADS[road], t)
        assert t.connect() is True
        return t
    before = road_counts()
    yield make
    # Whatever the case did, it never left the road it was given.
    other = ("port_reads", "port_writes") if ROADS[road] is None else ("native_reads", "native_writes")
    assert not set(moved(before)) & set(other)


def wait_until(predicate, timeout=GUARD_S):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


# -- which road is taken ------------------------------------------------------------

def road_counts():
    return vkl_over_usb._road_counts()


def moved(before, after=None):
    """The road counts that grew since `before`, by name."""
    after = road_counts() if after is None else after
    return {k: after[k] - before[k] for k in after if after[k] != before[k]}


@pytest.mark.parametrize("variant, native", [
    ("genuine", True),
    ("subclass", False),
    ("read and write on the instance", False),
    ("cancel_read on the instance", False),
    ("read patched on the class", False),
])
def test_road_taken(emulator, make_transport, receiver, monkeypatch, variant, native):
    rx = receiver()

    def factory():
        t = make_transport(emulator, connect_on_init=False)
        if variant == "subclass":
            port_for("subclass", t)
        elif variant == "read and write on the instance":
            _patch_instance(t._ser)
        elif variant == "cancel_read on the instance":
            t._ser.cancel_read = t._ser.cancel_read
        elif variant == "read patched on the class":
            original = serial.Serial.read

            def patched_read(self, size=1):
                return original(self, size)

            monkeypatch.setattr(serial.Serial, "read", patched_read)
        t.set_callback(ADDR, rx)
        assert t.connect()
        return t

    def action(t):
        emulator.send_frames([(ADDR, [1]), (ADDR, [2])])
        rx.wait(2)
        t.send_VKL(ADDR, [3])
        emulator.wait_frame(lambda f: f.payload == [3])

    t = factory()
    before = road_counts()
    action(t)
    counts = moved(before)
    # The frame is sent by a call of send_VKL on either road to the port.
    assert counts.pop("method_sends") == 1
    if native:
        assert set(counts) == {"native_reads", "native_writes"} and counts["native_writes"] == 1
    else:
        assert set(counts) == {"port_reads", "port_writes"} and counts["port_writes"] == 1
    assert rx.payloads == [[1], [2]]


def test_class_patched_after_start_is_noticed(emulator, transport, receiver, monkeypatch):
    # The native road is chosen pass by pass: a method replaced on the class
    # while the worker runs is used from then on.
    rx = receiver()
    transport.set_callback(ADDR, rx)
    emulator.send(ADDR, [1])
    rx.wait(1)
    seen = []
    original = serial.Serial.read

    def read(self, size=1):
        seen.append(size)
        return original(self, size)

    monkeypatch.setattr(serial.Serial, "read", read)
    emulator.send(ADDR, [2])
    rx.wait(2)
    assert seen and rx.payloads == [[1], [2]]


@pytest.mark.parametrize("road", ["native", "port's own read"])
def test_two_reads_per_frame_then_the_port_closed(emulator, make_transport, road):
    """Per frame in step the worker reads the header, then payload and
    trailer together, and calls the receive callback; once stopped it closes
    the port after its last callback, before close() closes it again.  Which
    road read the frames is the transport's own account of it."""
    events = []  # (what, size or None, thread) on both threads, in order

    def who():
        return "worker" if threading.current_thread() is t._polling_thread else "caller"

    def callback(address, payload, priority_bit):
        events.append(("callback", len(payload), who()))

    t = make_transport(emulator, connect_on_init=False)
    ser = t._ser
    close = ser.close
    ser.close = lambda: events.append(("close", None, who())) or close()
    if road != "native":
        # A read of the port object's own: the worker goes through the port's methods.
        read = ser.read
        ser.read = lambda size=1: events.append(("read", size, who())) or read(size)
    before = road_counts()
    assert t.connect()
    t.set_callback(ADDR, callback)
    emulator.send_frames([(ADDR, [1] * n) for n in (0, 5, 40)])
    assert wait_until(lambda: sum(e[0] == "callback" for e in events) == 3)
    t.close()
    after = road_counts()
    assert [e for e in events if e[0] == "close"] == [("close", None, "worker"), ("close", None, "caller")]
    worker = [e[:2] for e in events if e[2] == "worker"]
    reads = sum(what == "read" for what, _ in worker)
    taken, other = ("native_reads", "port_reads") if road == "native" else ("port_reads", "native_reads")
    assert after[other] == before[other]
    if road == "native":
        assert after[taken] - before[taken] >= 6
        assert worker == [("callback", 0), ("callback", 5), ("callback", 40), ("close", None)]
        return
    # Every read the worker made is one of the port's own, and only those.
    assert after[taken] - before[taken] == reads >= 6
    assert worker[:9] == [("read", 4), ("read", 1), ("callback", 0),
                          ("read", 4), ("read", 6), ("callback", 5),
                          ("read", 4), ("read", 41), ("callback", 40)]
    # Idle reads until the stop, then the close.
    assert worker[-1] == ("close", None) and all(what == "read" for what, _ in worker[9:-1])


# -- reading: the same frames, drops and log lines on every road ---------------

def _raising_on_one(address, payload, priority_bit):
    if payload == [1]:
        raise ValueError("x")


# (id, bytes written in one go, payloads expected for ADDR, log lines, callback action)
STREAMS = [
    ("lengths 0 to the limit, other addresses between",
     [encode_frame(ADDR, []), encode_frame(OTHER, [5]), encode_frame(ADDR, [1]),
      encode_frame(OTHER, []), encode_frame(ADDR, list(range(MAX_PAYLOAD)))],
     [[], [1], list(range(MAX_PAYLOAD))], [], None),
    ("garbage between frames",
     [encode_frame(ADDR, [1]), bytes(range(0x10, 0x20)), encode_frame(ADDR, [2]), encode_frame(ADDR, [3])],
     [[1], [2], [3]], [], None),
    ("wrong trailer",
     [encode_frame(ADDR, [1]), encode_frame(ADDR, [7, 7, 7], trailer=0x00), encode_frame(ADDR, [2])],
     [[1], [2]], [], None),
    # The hunt begins right after a header whose length is refused, so a frame
    # carried inside the refused frame's bytes is found.
    ("frame inside a refused length",
     [encode_frame(ADDR, [], length=MAX_PAYLOAD + 1)[:4], encode_frame(ADDR, [9]), encode_frame(ADDR, [2])],
     [[9], [2]], [], None),
    # Bytes read as a dropped frame's body are not searched again.
    ("frame inside a dropped body",
     [encode_frame(ADDR, list(encode_frame(ADDR, [5])), trailer=0x00), encode_frame(ADDR, [2])],
     [[2]], [], None),
    ("start byte alone, then frames",
     [bytes([START]), encode_frame(ADDR, [1]), encode_frame(ADDR, [2]), encode_frame(ADDR, [3])],
     [[2], [3]], [], None),
    ("callback error",
     [encode_frame(ADDR, [1]), encode_frame(ADDR, [2]), encode_frame(ADDR, [3])],
     [[1], [2], [3]], ["Error in polling thread: x"], _raising_on_one),
]


@pytest.mark.parametrize("chunks, expected, lines, action",
                         [pytest.param(*row[1:], id=row[0]) for row in STREAMS])
def test_damaged_streams(road_transport, emulator, receiver, log, chunks, expected, lines, action):
    t = road_transport()
    rx = receiver(action)
    t.set_callback(ADDR, rx)
    emulator.send_raw(b"".join(chunks) + encode_frame(ADDR, [0x7F]))
    rx.wait(len(expected) + 1)
    assert rx.payloads == expected + [[0x7F]]
    assert [(r.levelno, r.getMessage()) for r in log.records] == [(logging.WARNING, m) for m in lines]
    assert t.is_connected


@pytest.mark.parametrize("pause, expected", [
    (0.3, [[1, 2, 3, 4], [5]]),  # the body read waits out the pause
    (1.3, [[5]]),                # it times out: the frame is dropped, the next one hunted down
])
def test_stall_in_a_frame(road_transport, emulator, receiver, pause, expected):
    t = road_transport()
    rx = receiver()
    t.set_callback(ADDR, rx)
    emulator.send_stalled(encode_frame(ADDR, [1, 2, 3, 4]) + encode_frame(ADDR, [5]), split=5, pause=pause)
    rx.wait(len(expected))
    assert rx.payloads == expected


@pytest.mark.parametrize("cancel, expected", [(False, [[9]]), (True, [[1, 2, 3], [9]])])
def test_cancel_read_pending_when_a_read_begins(road_transport, emulator, receiver, cancel, expected):
    # A cancel pending when the next header read begins ends that read before
    # it takes anything: the hunt then starts at the stray byte and finds the
    # frame behind it, which the whole-header read would have swallowed.
    t = road_transport()
    rx = receiver()
    t.set_callback(ADDR, rx)
    t.set_callback(OTHER, lambda *a: t._ser.cancel_read() if cancel else None)
    emulator.send_raw(encode_frame(OTHER, [0]) + b"\x00" + encode_frame(ADDR, [1, 2, 3])
                      + encode_frame(ADDR, [9]))
    rx.wait(len(expected))
    assert rx.payloads == expected


def test_cancel_made_between_the_reads_of_one_frame(road_transport, emulator, receiver):
    # Python code that runs between a frame's header and body reads (here a
    # property of the transport) and cancels the read: the body read ends
    # before it takes anything, and the frame is dropped.
    from vkl_api.vkl_over_usb import VklOverUsb

    class CancellingLimit(VklOverUsb):
        cancel_next = False

        @property
        def _MAX_PAYLOAD_SIZE(self):
            if self.cancel_next:
                self.cancel_next = False
                self._ser.cancel_read()
            return MAX_PAYLOAD

    t = road_transport(cls=CancellingLimit)
    rx = receiver()
    t.set_callback(ADDR, rx)
    t.set_callback(OTHER, lambda *a: setattr(t, "cancel_next", True))
    emulator.send_raw(encode_frame(OTHER, [0]) + encode_frame(ADDR, [1, 2, 3]) + encode_frame(ADDR, [9]))
    rx.wait(1)
    assert rx.payloads == [[9]]


@pytest.mark.parametrize("switch", ["to the port's methods", "back to the native road"])
def test_bytes_read_ahead_survive_a_change_of_road(emulator, make_transport, receiver, switch):
    # The first callback changes how the port is read while the rest of the
    # burst is already taken from the line: every frame still arrives, in order.
    t = make_transport(emulator, connect_on_init=False)
    if switch == "back to the native road":
        _patch_instance(t._ser)
    assert t.connect()

    def action(address, payload, priority_bit):
        if payload == [0]:
            if switch == "to the port's methods":
                _patch_instance(t._ser)
            else:
                del t._ser.read, t._ser.write

    rx = receiver(action)
    t.set_callback(ADDR, rx)
    emulator.send_frames([(ADDR, [i]) for i in range(40)])
    rx.wait(40)
    assert rx.payloads == [[i] for i in range(40)]


def test_port_reopened_by_a_callback_drops_its_unread_input(road_transport, emulator, receiver):
    # Closing and opening the port discards what it had received and not yet
    # read, including what the native road had read ahead.
    t = road_transport()
    reopened = threading.Event()

    def action(address, payload, priority_bit):
        if payload == [0]:
            t._ser.close()
            t._ser.open()
            reopened.set()

    rx = receiver(action)
    t.set_callback(ADDR, rx)
    emulator.send_frames([(ADDR, [i]) for i in range(10)])
    assert reopened.wait(GUARD_S)
    emulator.send(ADDR, [0x7F])
    rx.wait(2)
    assert rx.payloads == [[0], [0x7F]]
    assert t.is_connected


def test_callback_that_reconnects(road_transport, emulator, receiver):
    t = road_transport()
    threads = []

    def action(address, payload, priority_bit):
        if payload == [1]:
            threads.append(t._polling_thread)
            t.connect()

    rx = receiver(action)
    t.set_callback(ADDR, rx)
    emulator.send(ADDR, [1])
    rx.wait(1)
    threads[0].join(GUARD_S)
    assert not threads[0].is_alive()
    assert t.is_connected and t._polling_thread is not threads[0]
    emulator.send(ADDR, [2])
    assert rx.wait(2)[1][1] == [2]


def test_unplugging_ends_the_worker(road_transport, emulator, receiver, log):
    t = road_transport()
    unplug_after_a_frame(t, emulator, receiver)
    assert log.records == []
    assert t.send_VKL(ADDR, [1]) is False
    assert [r.getMessage() for r in log.records] == ["Serial port not connected"]


def test_disconnect_and_connect_again(road_transport, emulator, receiver):
    t = road_transport()
    rx = receiver()
    t.set_callback(ADDR, rx)
    first = t._polling_thread
    t.disconnect()
    assert not first.is_alive() and not t._ser.is_open
    assert t.connect()
    emulator.send(ADDR, [4])
    assert rx.wait(1) == [(ADDR, [4], 0)]


# -- writing ---------------------------------------------------------------------

@pytest.mark.parametrize("address, payload, priority, high_speed", [
    (ADDR, [], True, False),
    (0x3FFF, list(range(MAX_PAYLOAD)), True, True),
    (0, [0xC1], False, False),
    (OTHER, [True, 255, 0], False, True),  # a bool element is converted as the interpreter does
])
def test_frames_written(road_transport, emulator, address, payload, priority, high_speed):
    t = road_transport()
    assert t.send_VKL(address, payload, priority, high_speed) is True
    emulator.wait_frames(1)
    assert emulator.raw_received() == encode_frame(address, [int(b) for b in payload], priority, high_speed)


@pytest.mark.parametrize("payload, exc, text", [
    ([1, 256], ValueError, "bytes must be in range(0, 256)"),
    ([1, -1], ValueError, "bytes must be in range(0, 256)"),
    ([1, 2.0], TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_payload_that_cannot_be_encoded(road_transport, emulator, payload, exc, text):
    t = road_transport()
    with pytest.raises(exc) as info:
        t.send_VKL(ADDR, payload)
    assert str(info.value) == text
    t.send_VKL(ADDR, [3])
    assert emulator.wait_frames(1)[0].payload == [3]
    assert emulator.raw_received() == encode_frame(ADDR, [3], True)


def test_write_timeout_on_a_full_line(make_transport, undrained_line, road):
    t = make_transport(undrained_line, connect_on_init=False)
    port_for(ROADS[road], t)
    assert t.connect()
    t._ser.write_timeout = 0.05
    outcome = []

    def fill():
        try:
            for _ in range(100000):
                t.send_VKL(ADDR, list(range(MAX_PAYLOAD)))
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcome.append(e)

    # On its own thread: a writer that ignored the time-out would block for good.
    writer = threading.Thread(target=fill, daemon=True)
    writer.start()
    writer.join(GUARD_S)
    assert not writer.is_alive(), "the write never timed out"
    assert [(type(e), str(e)) for e in outcome] == [(serial.SerialTimeoutException, "Write timeout")]


def open_without_reader(t, emulator, road):
    """The transport's port opened with no polling thread looking at it."""
    port_for(ROADS[road], t)
    t._ser.port = emulator.port
    t._ser.open()


def take_number(fd, *, writable):
    """Put another file (a pipe's read end, or a writable file) on the number `fd`
    behind the port object's back; returns the file's descriptors to close."""
    r, w = os.pipe()
    os.dup2(w if writable else r, fd)
    return r, w


@pytest.mark.parametrize("failure, text", [
    ("line gone", "write failed: [Errno 5] Input/output error"),
    ("number taken before the first frame", "write failed: [Errno 9] Bad file descriptor"),
])
def test_write_failure(make_transport, emulator, road, failure, text):
    # The port stops taking output: its device went (a write to a pty whose
    # far end is closed fails with EIO), or its number names another file
    # before anything was written (the native road does not take that file
    # for the port and leaves the frame to the port's own write, which fails
    # on it).  The error is pyserial's, word for word, on every road.
    t = make_transport(emulator, connect_on_init=False)
    open_without_reader(t, emulator, road)
    others = ()
    try:
        if failure == "line gone":
            emulator.close_line()
            # (the far end's close reaches the port as a hang-up a moment later)
            poller = select.poll()
            poller.register(t._ser.fd, select.POLLHUP)
            assert poller.poll(GUARD_S * 1000), "the line never hung up"
        else:
            others = take_number(t._ser.fd, writable=False)
        with pytest.raises(serial.SerialException) as info:
            t.send_VKL(ADDR, [1])
    finally:
        for fd in others:
            os.close(fd)
    assert type(info.value) is serial.SerialException
    assert str(info.value) == text


@pytest.mark.parametrize("taken", ["after the first frame", "before any frame"])
def test_a_number_another_file_takes_gets_nothing(make_transport, emulator, taken):
    # Another file put under the port's number behind the port object's back
    # (as a file opened while the port is being closed gets it) gets nothing
    # from the native road: frames go to the port's device once the road has
    # written to it, and a road that meets the number only then does not take
    # the file for the port and fails as a write to a number that is not the
    # port's does.
    t = make_transport(emulator, connect_on_init=False)
    open_without_reader(t, emulator, "native")
    frames = []
    if taken == "after the first frame":
        assert t.send_VKL(ADDR, [1]) is True
        frames.append(encode_frame(ADDR, [1], True))
    r, w = take_number(t._ser.fd, writable=True)
    try:
        if taken == "after the first frame":
            assert t.send_VKL(ADDR, [2]) is True
            frames.append(encode_frame(ADDR, [2], True))
            emulator.wait_frame(lambda f: f.payload == [2])
        else:
            with pytest.raises(serial.SerialException, match=r"^write failed: \[Errno 9\] Bad file descriptor$"):
                t.send_VKL(ADDR, [2])
        os.set_blocking(r, False)
        with pytest.raises(BlockingIOError):
            os.read(r, 1)
    finally:
        os.close(r)
        os.close(w)
    time.sleep(0.05)
    assert emulator.raw_received() == b"".join(frames)


# -- ports and transports replaced between frames ---------------------------------------

ROUND_PORTS = ["genuine", "write on the instance", "genuine", "subclass", "genuine", "write on the instance"]


def test_ports_freed_and_made_again(emulator, make_transport, receiver):
    # Each round the transport gets a new port object, the last one freed
    # (its address often reused): what one port was found to be must not
    # answer for the next, for the writer or the reader.
    t = make_transport(emulator, connect_on_init=False)
    rx = receiver()
    t.set_callback(ADDR, rx)
    seen = []
    for k, kind in enumerate(ROUND_PORTS):
        t.disconnect()
        t._ser.close()
        cls = OwnPort if kind == "subclass" else serial.Serial
        t._ser = cls(None, 115200, interCharTimeout=0.1, timeout=0.8)
        gc.collect()
        if kind == "write on the instance":
            write = t._ser.write
            t._ser.write = lambda data, k=k, write=write: seen.append((k, bytes(data))) or write(data)
        assert t.connect() is True
        assert t.send_VKL(ADDR, [k]) is True
        emulator.wait_frame(lambda f, k=k: f.payload == [k])
        emulator.send(ADDR, [k])
        rx.wait(k + 1)
    assert seen == [(k, encode_frame(ADDR, [k], True)) for k, kind in enumerate(ROUND_PORTS)
                    if kind == "write on the instance"]
    assert emulator.raw_received() == b"".join(encode_frame(ADDR, [k], True) for k in range(len(ROUND_PORTS)))
    assert rx.payloads == [[k] for k in range(len(ROUND_PORTS))]


def test_another_thread_changes_the_port_between_frames(emulator, transport):
    # The port's write put in place, and taken away, by another thread
    # between two frames of this one.
    seen = []
    write = transport._ser.write

    def put():
        transport._ser.write = lambda data: seen.append(bytes(data)) or write(data)

    def take():
        del transport._ser.write

    for k, change in enumerate([put, take, put, take]):
        assert transport.send_VKL(ADDR, [k]) is True
        worker = threading.Thread(target=change)
        worker.start()
        worker.join()
    transport.send_VKL(ADDR, [4])
    emulator.wait_frame(lambda f: f.payload == [4])
    assert seen == [encode_frame(ADDR, [1], True), encode_frame(ADDR, [3], True)]
    assert emulator.raw_received() == b"".join(encode_frame(ADDR, [k], True) for k in range(5))


# -- the port closed under senders waiting on a full line -------------------------------
#
# Senders blocked on a line whose device does not read give up the interpreter
# while they wait.  Another thread closes the port meanwhile, and its
# descriptor numbers go to whatever is opened next; when the line drains, the
# senders must write nothing more (not to a file that took a number, not to
# the port opened again) and fail as pyserial's own write does when the port
# is closed under it: its next os.write(self.fd, ...) meets the None close()
# left there.  (On the generic road a sender that is inside that os.write as
# the port's descriptor goes may get the write's EBADF instead.)

CLOSED_UNDER = (TypeError, "'NoneType' object cannot be interpreted as an integer")
EBADF_UNDER = (serial.SerialException, "write failed: [Errno 9] Bad file descriptor")
SENDERS = 40
OLD = [0xEE] * MAX_PAYLOAD  # what the senders caught by the close send


def start_blocked_senders(t, count=SENDERS, frames=5):
    """Threads each sending `frames` frames on a full line; returns them and
    their outcomes (True/False, or the exception's type and text).  A sender
    that got its frames out before the close, or reached the port only after
    it, is not at fault: the tests allow True and False."""
    outcomes, entered = [], threading.Semaphore(0)

    def send():
        entered.release()
        try:
            for _ in range(frames):
                if not t.send_VKL(OTHER, OLD):
                    outcomes.append(False)
                    return
            outcomes.append(True)
        except Exception as e:  # noqa: BLE001 - handed to the test
            outcomes.append((type(e), str(e)))

    threads = [threading.Thread(target=send, daemon=True) for _ in range(count)]
    for th in threads:
        th.start()
    for _ in threads:
        assert entered.acquire(timeout=GUARD_S)
    # Let them reach the wait.
    time.sleep(0.3)
    return threads, outcomes


def take_numbers(tmp_path, numbers):
    """Open files until one has each number in `numbers` (those still free);
    returns their descriptors."""
    fds = []
    while len(fds) < 64 and not set(numbers) <= set(fds):
        fds.append(os.open(tmp_path / f"other{len(fds)}", os.O_RDWR | os.O_CREAT, 0o600))
    return fds


def all_ended(threads):
    deadline = time.monotonic() + GUARD_S
    for th in threads:
        th.join(max(0.0, deadline - time.monotonic()))
    return not any(th.is_alive() for th in threads)


@pytest.mark.parametrize("write_timeout", [None, 3 * GUARD_S])
def test_port_closed_under_waiting_senders(emulator, make_transport, road, tmp_path, write_timeout):
    emulator.hold()
    t = make_transport(emulator, connect_on_init=False)
    port_for(ROADS[road], t)
    assert t.connect()
    ser = t._ser
    ser.write_timeout = write_timeout
    numbers = [ser.fd]
    fill_line(ser)
    senders, outcomes = start_blocked_senders(t)
    run_guarded_close(t)
    files = take_numbers(tmp_path, numbers)
    try:
        assert set(numbers) <= set(files), "no file took the port's descriptor number"
        emulator.release()
        assert all_ended(senders), "a sender is still blocked after the line drained"
        if ROADS[road] is None:
            # (pyserial's own write reads the port's number before it gives the
            # interpreter up for the write(2): a sender the scheduler stops right
            # there writes into whatever took the number by the time it runs on,
            # which a loaded machine shows now and then.  The roads through it
            # are held to its errors only.)
            assert [os.fstat(fd).st_size for fd in files] == [0] * len(files)
    finally:
        for fd in files:
            os.close(fd)
    failed = {CLOSED_UNDER} | ({EBADF_UNDER} if ROADS[road] is not None else set())
    assert set(outcomes) <= {True, False} | failed, outcomes
    # (Which error a sender meets on pyserial's own write depends on how far
    # the close had gone when it ran on.)
    assert set(outcomes) & failed, outcomes


def run_guarded_close(t):
    closer = threading.Thread(target=t.close, daemon=True)
    closer.start()
    closer.join(GUARD_S)
    assert not closer.is_alive(), "close() did not return"


@pytest.mark.parametrize("old_number_goes_to", ["a file", "the port opened again"])
def test_reconnect_while_senders_wait(emulator, make_transport, tmp_path, old_number_goes_to):
    # The transport closed and connected again (to another line) while
    # senders wait on the first one: nothing of theirs reaches the file or
    # the new line, whose frames arrive whole.
    from emulator import Emulator

    emulator.hold()
    t = make_transport(emulator, connect_on_init=False)
    assert t.connect()
    ser = t._ser
    old_fd = ser.fd
    fill_line(ser)
    senders, outcomes = start_blocked_senders(t)
    files = []
    with Emulator() as other_line:
        try:
            run_guarded_close(t)
            if old_number_goes_to == "a file":
                files = take_numbers(tmp_path, [old_fd])
                assert old_fd in files, "no file took the port's descriptor number"
            assert t.connect(other_line.port)
            if old_number_goes_to == "the port opened again":
                assert ser.fd == old_fd, "the port opened again on another number"
            new = [[k] * (k % MAX_PAYLOAD + 1) for k in range(20)]
            for payload in new[:10]:
                assert t.send_VKL(ADDR, payload) is True
            emulator.release()
            assert all_ended(senders), "a sender is still blocked after the line drained"
            for payload in new[10:]:
                assert t.send_VKL(ADDR, payload) is True
            other_line.wait_frames(len(new))
            assert other_line.raw_received() == b"".join(encode_frame(ADDR, p, True) for p in new)
            assert [os.fstat(fd).st_size for fd in files] == [0] * len(files)
        finally:
            t.close()
            for fd in files:
                os.close(fd)
    assert set(outcomes) <= {True, False, CLOSED_UNDER}, outcomes
    assert CLOSED_UNDER in outcomes
