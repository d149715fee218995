"""Threaded scenarios that look at the line itself: what the device received,
what reached descriptors that were not the port's, and whether every sender
came back.

Each scenario runs in a process of its own (``run_in_subprocess``): a write
into a freed descriptor number can land anywhere, and a sender that never
returns must not take the test run with it.  The child runs ``run(name)`` and
prints its figures as one JSON line; ``problems(result)`` says what in them
breaks the line's invariants:

- the device receives whole frames only, each one some sender sent, each
  once: no frame's bytes between the first and last byte of another;
- no byte reaches (and no read takes from) a file or a pseudo-terminal that
  took a descriptor number the port gave up;
- every sender returns or raises once asked to stop; what it raises is
  pyserial's own error for a closed port or a time-out.

The device side is a real pseudo-terminal whose master is drained in bursts
(every few milliseconds, everything there is): between two bursts the port's
buffer fills up, so writes are taken in part and the senders wait for room.
Every sender's payload names the sender and its sequence number, and holds no
start byte, so the byte stream splits at start bytes into one chunk per frame
and a chunk of two senders' bytes shows.

What a scenario may legitimately show, and is tolerated: where the port is
closed or opened again under the senders (or a write times out), a frame may
end early: the chunk is the beginning of one frame some sender sent, directly
followed by the next frame's start byte.  The port's own flushOutput, called
by connect(), discards what the device has not read yet, which cuts a frame
the same way.  Without closes, a frame may end early only as a send that
raised (a time-out): that sender's frame, and only once.  Never tolerated: bytes
that follow a whole frame inside its chunk (the rest of another frame), bytes
before the first start byte, a payload no sender sent, a frame seen twice.

Run as a script to see one scenario's figures:
``python wire_scenarios.py NAME [DURATION]``.
"""

from __future__ import annotations

import collections
import faulthandler
import json
import logging
import os
import subprocess
import sys
import tempfile
import threading
import time
import tty

START = 0xAA  # checked against vkl_api._protocol in the child: payloads hold no start byte
HEADER = 4
ADDRESS_BASE = 0x100  # sender k writes to ADDRESS_BASE + k
PRIORITY_HIGH_BYTE = 0x41  # high byte of the address word: 0x100 | priority bit 14
MARK = bytes(range(1, 17))  # what the taker puts in each file and pty it opens

SANITIZED = os.environ.get("VKL_SANITIZED") == "1"
JOIN_GUARD_S = 5.0  # how long stopped senders get to come back; a healthy run needs far less


# -- the scenarios --------------------------------------------------------------------

# name -> settings:
#   road       "native": pyserial's own Serial; "generic": a trivial subclass of it
#   senders    sender threads
#   sizes      payload sizes, taken in turn by each sender's sequence number
#   timeout    the port's write_timeout
#   disrupt    what another thread does meanwhile (see DISRUPTIONS)
#   duration   seconds of sending
#   burst_ms   how often the device drains the line
def _table():
    rows = {}
    for road in ("native", "generic"):
        for timeout, tname in ((None, "no time-out"), (1.0, "time-out 1 s")):
            rows[f"congested, 45-byte frames, {tname}, {road}"] = dict(
                road=road, senders=24, sizes=[40], timeout=timeout, disrupt=None, duration=1.5)
        rows[f"congested, frames up to the largest, {road}"] = dict(
            road=road, senders=24, sizes=[64, 31, 57, 4, 63], timeout=None, disrupt=None, duration=1.5)
        rows[f"congested, largest frames, write time-out 2 ms, {road}"] = dict(
            road=road, senders=24, sizes=[64], timeout=0.002, disrupt=None, duration=1.5)
        for disrupt in DISRUPTIONS:
            rows[f"{disrupt}, {road}"] = dict(
                road=road, senders=24, sizes=[40, 64], timeout=None, disrupt=disrupt, duration=2.5)
        rows[f"disconnect() / connect() cycled, time-out 1 s, {road}"] = dict(
            road=road, senders=24, sizes=[40, 64], timeout=1.0, disrupt="disconnect() / connect() cycled",
            duration=2.5)
    for row in rows.values():
        row.setdefault("burst_ms", 3.0)
        # The port object's own close() under pyserial's own write (the generic
        # road) is a race inside pyserial alone: its write reads self.fd before
        # it gives up the interpreter for write(2), and close() gives it up
        # inside os.close() before it sets self.fd to None; a write in between
        # goes to whatever took the number, and a write that waited goes on
        # with the port opened again; a write that finds its cancel pipe's
        # old number readable and then nothing to read there writes its
        # frame again.  Nothing of ours runs there: those rows are held to
        # pyserial's errors, no hang, and the road only.
        row["pyserial_only"] = row["road"] == "generic" and "port object's own" in (row["disrupt"] or "")
    return rows


def _disconnect_connect(t, lines, k):
    t.disconnect()
    time.sleep(0.002)
    t.connect()


def _close_connect_same(t, lines, k):
    t.close()
    time.sleep(0.002)
    t.connect(lines[0].port)


def _close_connect_other(t, lines, k):
    t.close()
    time.sleep(0.002)
    t.connect(lines[(k + 1) % 2].port)


def _port_close_then_connect(t, lines, k):
    t._ser.close()
    time.sleep(0.002)
    t.connect()


def _port_close_open(t, lines, k):
    ser = t._ser
    ser.close()
    time.sleep(0.002)
    ser.open()
    time.sleep(0.002)
    if not t.is_connected:
        t.connect()


# name -> (action of round k, lines the transport is given)
DISRUPTIONS = {
    "disconnect() / connect() cycled": (_disconnect_connect, 1),
    "close() and connect() to the same port": (_close_connect_same, 1),
    "close() and connect() to another port": (_close_connect_other, 2),
    "the port object's own close(), then connect()": (_port_close_then_connect, 1),
    "the port object's own close() and open()": (_port_close_open, 1),
}

SCENARIOS = _table()


# -- the child: one scenario, one process ----------------------------------------------

class Line:
    """A pseudo-terminal whose master side is drained in bursts: every
    ``burst_ms`` everything the line holds is read at once.  A descriptor of
    the slave stays open here, so the line lives on while the transport closes
    and opens its port."""

    def __init__(self, burst_ms):
        self.master, self._keep = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self._keep)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self._keep)
        self.data = bytearray()
        self._period = burst_ms / 1000.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True, name="line-drain")
        self._thread.start()

    def _burst(self):
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except (BlockingIOError, OSError):
                return
            if not chunk:
                return
            self.data += chunk

    def _drain(self):
        while not self._stop.wait(self._period):
            self._burst()

    def finish(self):
        self._stop.set()
        self._thread.join(2.0)
        for _ in range(5):
            self._burst()
            time.sleep(0.01)
        return bytes(self.data)


class Taker:
    """Opens files and pseudo-terminals and holds them, so that a descriptor
    number the port gives up is soon one of them: the kernel hands out the
    lowest free number, and all numbers below the taker's highest are held,
    so each round (close the highest, open one more) takes a number just
    freed by the port if there is one, else the one just given back.  Each
    holds MARK, to be read back whole (files: at offset 0, the offset never
    moved; ptys: MARK waiting on the slave, nothing on the master)."""

    HOLD = 48  # items held (a pty is two descriptors)

    def __init__(self, directory):
        self.directory = directory
        self.held = {}  # number -> (kind, other descriptor)
        self.foreign_written = 0
        self.foreign_read = 0
        self.hits = []  # (kind, number, bytes written, bytes taken)
        self.numbers = set()
        self._stop = threading.Event()
        self._n = 0
        self._thread = threading.Thread(target=self._run, daemon=True, name="taker")

    def start(self):
        self._thread.start()
        return self

    def _open_one(self):
        self._n += 1
        if self._n % 4:
            path = os.path.join(self.directory, f"f{self._n}")
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
            os.unlink(path)
            os.write(fd, MARK)
            os.lseek(fd, 0, os.SEEK_SET)
            self.held[fd] = ("file", None)
            self.numbers.add(fd)
        else:
            m, s = os.openpty()
            tty.setraw(m)
            tty.setraw(s)
            os.set_blocking(m, False)
            os.set_blocking(s, False)
            os.write(m, MARK)
            self.held[s] = ("pty", m)
            self.held[m] = ("pty master", s)
            self.numbers.update((m, s))

    @staticmethod
    def _read_all(fd):
        out = b""
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except (BlockingIOError, OSError):
                return out
            if not chunk:
                return out
            out += chunk

    def _close_one(self, fd):
        kind, other = self.held.pop(fd)
        if kind == "file":
            offset = os.lseek(fd, 0, os.SEEK_CUR)
            size = os.fstat(fd).st_size
            written, taken = size - len(MARK), 0
            if offset != 0 and written == 0:
                taken = offset
            os.close(fd)
        else:
            if kind == "pty master":
                fd, other = other, fd  # fd: the slave, other: the master
            self.held.pop(other, None)
            self.held.pop(fd, None)
            # Written to the slave: on the master.  Written to the master: on
            # the slave, after MARK.  Read from the slave: MARK is short.
            written = len(self._read_all(other))
            back = self._read_all(fd)
            for _ in range(20):  # MARK crosses the pty on the kernel's time
                if len(back) >= len(MARK):
                    break
                time.sleep(0.002)
                back += self._read_all(fd)
            if back.startswith(MARK):
                written += len(back) - len(MARK)
                taken = 0
            else:
                taken = max(1, len(MARK) - len(back))
            os.close(fd)
            os.close(other)
        if written or taken:
            self.hits.append((kind, fd, written, taken))
            self.foreign_written += written
            self.foreign_read += taken

    def _run(self):
        while not self._stop.is_set():
            while len(self.held) > self.HOLD:
                self._close_one(max(self.held))
            try:
                self._open_one()
            except OSError:
                pass
            time.sleep(0.0002)

    def finish(self):
        self._stop.set()
        self._thread.join(5.0)
        while self.held:
            self._close_one(max(self.held))


def payload_for(k, seq, size, filler):
    return [k, seq & 0x7F, (seq >> 7) & 0x7F, (seq >> 14) & 0x7F] + filler[k][seq & 63][:size - 4]


def make_filler(senders):
    # Bytes below 0x80: never a start byte (0xAA).
    return [[[(k * 31 + s * 7 + i * 13) & 0x7F for i in range(60)] for s in range(64)] for k in range(senders)]


def run(name, duration=None):
    """Run one scenario in this process; returns its figures (a dict)."""
    import serial
    from vkl_api import _protocol, vkl_over_usb

    assert (_protocol.VKL_USB_MSG_START_BYTE, _protocol.VKL_USB_MSG_HEADER_LENGTH) == (START, HEADER)
    sc = SCENARIOS[name]
    assert max(sc["sizes"]) <= _protocol.VKL_USB_MAX_PAYLOAD_SIZE and min(sc["sizes"]) >= 4
    if duration is None:
        duration = sc["duration"] * (0.6 if SANITIZED else 1.0)
    action, n_lines = DISRUPTIONS[sc["disrupt"]] if sc["disrupt"] else (None, 1)

    class Generic(serial.Serial):
        """pyserial's port under a class of its own."""

    quiet = logging.getLogger("wire-scenarios")
    quiet.disabled = True
    lines = [Line(sc["burst_ms"]) for _ in range(n_lines)]
    directory = tempfile.mkdtemp(prefix="wire-")
    t = vkl_over_usb.VklOverUsb(lines[0].port, connect_on_init=False, logger=quiet)
    if sc["road"] == "generic":
        t._ser = Generic(None, 115200, interCharTimeout=0.1, timeout=0.8)
    ser = t._ser
    ser.write_timeout = sc["timeout"]
    assert t.connect()
    port_numbers = {ser.fd}

    senders = sc["senders"]
    sizes = sc["sizes"]
    filler = make_filler(senders)
    stop = threading.Event()
    go = threading.Barrier(senders + 1)
    last = [0] * senders
    raised = [set() for _ in range(senders)]
    refused = [set() for _ in range(senders)]
    errors = collections.Counter()

    def sender(k):
        address = ADDRESS_BASE + k
        seq = 0
        go.wait()
        while not stop.is_set():
            payload = payload_for(k, seq, sizes[seq % len(sizes)], filler)
            try:
                if not t.send_VKL(address, payload):
                    refused[k].add(seq)
                    time.sleep(0.0005)
            except Exception as e:  # noqa: BLE001 - counted and judged by the test
                raised[k].add(seq)
                errors[f"{type(e).__module__}.{type(e).__name__}: {e}"] += 1
                time.sleep(0.0005)
            seq += 1
            last[k] = seq

    threads = [threading.Thread(target=sender, args=(k,), daemon=True, name=f"sender-{k}")
               for k in range(senders)]
    for th in threads:
        th.start()
    taker = Taker(directory).start()
    rounds = [0]
    disrupt_errors = collections.Counter()

    def disrupt():
        while not stop.is_set():
            time.sleep(0.03)
            if stop.is_set():
                break
            try:
                action(t, lines, rounds[0])
            except Exception as e:  # noqa: BLE001 - reported
                disrupt_errors[f"{type(e).__name__}: {e}"] += 1
            rounds[0] += 1
            if t._ser.fd is not None:
                port_numbers.add(t._ser.fd)
            for fd in (getattr(t._ser, a, None) for a in ("pipe_abort_read_r", "pipe_abort_read_w",
                                                          "pipe_abort_write_r", "pipe_abort_write_w")):
                if fd is not None:
                    port_numbers.add(fd)

    disrupter = threading.Thread(target=disrupt, daemon=True, name="disrupter") if action else None
    go.wait()
    if disrupter:
        disrupter.start()
    time.sleep(duration)
    stop.set()
    disrupter_hung = False
    if disrupter:
        disrupter.join(JOIN_GUARD_S)
        disrupter_hung = disrupter.is_alive()
    deadline = time.monotonic() + JOIN_GUARD_S
    for th in threads:
        th.join(max(0.0, deadline - time.monotonic()))
    hung = sum(th.is_alive() for th in threads)
    taker.finish()
    closer = threading.Thread(target=t.close, daemon=True)
    closer.start()
    closer.join(JOIN_GUARD_S)
    close_hung = closer.is_alive()
    streams = [line.finish() for line in lines]
    os.rmdir(directory)  # (the taker's files are unlinked as they are opened)
    counts = vkl_over_usb._road_counts()
    same_port = t._ser is ser

    result = dict(name=name, duration=duration, rounds=rounds[0], hung=hung, close_hung=close_hung,
                  disrupter_hung=disrupter_hung, same_port=same_port,
                  errors=dict(errors), disrupt_errors=dict(disrupt_errors),
                  road_counts=counts, foreign_written=taker.foreign_written,
                  foreign_read=taker.foreign_read, foreign_hits=taker.hits[:20],
                  numbers_taken=len(port_numbers & taker.numbers),
                  sends=sum(last), raised=sum(len(r) for r in raised),
                  refused=sum(len(r) for r in refused))
    result.update(parse(streams, sc, last, raised, refused, filler))
    return result


def expected_frame(k, seq, sizes, filler):
    from emulator import encode_frame

    # send_VKL's frames carry the priority flag unless told otherwise.
    return encode_frame(ADDRESS_BASE + k, payload_for(k, seq, sizes[seq % len(sizes)], filler), priority=True)


def parse(streams, sc, last, raised, refused, filler):
    """Split each stream at start bytes and judge every chunk."""
    sizes = sc["sizes"]
    senders = len(last)
    may_end_early = sc["disrupt"] is not None
    seen = set()
    whole = bad = ended_early = duplicates = phantom = 0
    examples = []
    early_used = set()

    def identify(chunk):
        """(k, seq) of the frame whose beginning `chunk` is, or (k, None) /
        (None, None) for a beginning too short to tell."""
        if len(chunk) < 2:
            return None, None
        k = chunk[1]
        if k >= senders:
            return -1, None
        if len(chunk) < HEADER + 4:
            return k, None
        seq = chunk[5] | (chunk[6] << 7) | (chunk[7] << 14)
        return k, seq

    for stream in streams:
        pieces = stream.split(bytes([START]))
        if pieces[0]:
            bad += 1
            examples.append(("before the first start byte", pieces[0][:80].hex()))
        for piece in pieces[1:]:
            chunk = bytes([START]) + piece
            k, seq = identify(chunk)
            if k is None or k < 0 or (seq is not None and seq >= last[k]):
                bad += 1
                examples.append(("no sender's frame", chunk[:80].hex()))
                continue
            if seq is None:
                # Too short to name its frame: the beginning of one of k's.
                good = (chunk[2:3] in (b"", bytes([PRIORITY_HIGH_BYTE]))
                        and (len(chunk) < 4 or chunk[3] in sizes)
                        and (len(chunk) < 5 or chunk[4] == k)
                        and all(b < 0x80 for b in chunk[5:]))
                spare = sorted(raised[k] - {s for (kk, s) in early_used if kk == k})
                if good and (may_end_early or spare):
                    ended_early += 1
                    if spare and not may_end_early:
                        early_used.add((k, spare[0]))
                else:
                    bad += 1
                    examples.append(("short, not a frame's beginning", chunk.hex()))
                continue
            want = expected_frame(k, seq, sizes, filler)
            if len(chunk) > len(want) and chunk.startswith(want):
                # A whole frame, and behind it the rest of another one.
                bad += 1
                if len(examples) < 12:
                    examples.append(("bytes behind a whole frame", chunk[:140].hex()))
                chunk = want
            if chunk == want:
                if (k, seq) in seen:
                    duplicates += 1
                    examples.append(("twice", chunk[:80].hex()))
                seen.add((k, seq))
                if seq in refused[k]:
                    phantom += 1
                whole += 1
            elif len(chunk) < len(want) and want.startswith(chunk) and (
                    may_end_early or ((k, seq) not in early_used and seq in raised[k])):
                ended_early += 1
                early_used.add((k, seq))
            else:
                bad += 1
                if len(examples) < 12:
                    examples.append(("not a frame sent", chunk[:120].hex(), want[:120].hex()))
    # Frames reported sent (send_VKL returned True) that never arrived whole.
    lost = sum(last[k] - len(raised[k]) - len(refused[k]) for k in range(senders)) - sum(
        1 for (k, s) in seen if s not in raised[k])
    return dict(frames=whole, bad_chunks=bad, ended_early=ended_early, duplicates=duplicates,
                phantom=phantom, lost=lost, examples=examples[:8])


# The errors a sender may meet: pyserial's own, for a write time-out or a port
# closed under its write (its next os.write(self.fd, ...) meets None).
ALLOWED_ERRORS = (
    "serial.serialutil.SerialTimeoutException: Write timeout",
    "builtins.TypeError: 'NoneType' object cannot be interpreted as an integer",
    "serial.serialutil.SerialException: write failed: [Errno 9] Bad file descriptor",
    "serial.serialutil.PortNotOpenError: Attempting to use a port that is not open",
    # (its select() on the None close() left in self.fd)
    "builtins.TypeError: argument must be an int, or have a fileno() method.",
)


def problems(result):
    """What in a child's figures breaks the line's invariants (empty: none)."""
    if "failed" in result:
        return [result["failed"]]
    sc = SCENARIOS[result["name"]]
    out = []
    if sc["pyserial_only"]:
        result = dict(result, bad_chunks=0, duplicates=0, foreign_written=0, foreign_read=0)
    if result["bad_chunks"]:
        out.append(f"{result['bad_chunks']} chunk(s) on the line are no whole frame, or mixed: "
                   f"{result['examples'][:4]}")
    if result["duplicates"] or result["phantom"]:
        out.append(f"frames seen twice: {result['duplicates']}, sent by a call that returned "
                   f"False: {result['phantom']}")
    if result["foreign_written"] or result["foreign_read"]:
        out.append(f"{result['foreign_written']} byte(s) written to, {result['foreign_read']} read from "
                   f"descriptors that were not the port's: {result['foreign_hits'][:5]}")
    if result["hung"] or result["close_hung"] or result["disrupter_hung"]:
        out.append(f"{result['hung']} sender(s) never returned; close() hung: {result['close_hung']}; "
                   f"the disrupting thread hung: {result['disrupter_hung']}")
    unexpected = {e: n for e, n in result["errors"].items() if e not in ALLOWED_ERRORS}
    if unexpected:
        out.append(f"senders raised errors other than pyserial's: {unexpected}")
    if sc["disrupt"] is None and not sc["timeout"] and (result["lost"] or result["ended_early"]):
        out.append(f"{result['lost']} frame(s) reported sent never arrived whole; "
                   f"{result['ended_early']} ended early")
    # The scenario ran where it was meant to: enough frames, on its road.
    # (On the native road a send that finds the port closed is handed to the
    # port's own write, which raises pyserial's error: port writes are no sign
    # of a change of road there.)
    counts = result["road_counts"]
    left = (not counts["native_writes"] if sc["road"] == "native"
            else counts["native_writes"] or not counts["port_writes"])
    if not result["same_port"] or left:
        out.append(f"the writes left the {sc['road']} road: {counts}")
    if result["frames"] < 100:
        out.append(f"only {result['frames']} frame(s) reached the device")
    if sc["disrupt"] and result["rounds"] < 5:
        out.append(f"only {result['rounds']} disruption(s)")
    if sc["disrupt"] and not result["numbers_taken"]:
        out.append("no descriptor number the port gave up was taken by a file or pty")
    return out


def summarize_stacks(text):
    """faulthandler's dump made short: the stacks of threads other than the
    senders in full, the senders' counted by the line they stand at."""
    blocks = text.split("\n\n")
    others, at = [], collections.Counter()
    for b in blocks:
        if " in sender" in b:
            frames = [ln.strip() for ln in b.splitlines()[1:]]
            at[frames[0] if frames else "?"] += 1
        else:
            others.append(b)
    senders = "".join(f"\n  {n} sender(s) at: {where}" for where, n in at.items())
    # (A main thread still in the scenario's sleep long after it should have
    # ended means no thread got the interpreter back: one holds it while it
    # blocks, e.g. in a write(2) to a descriptor that is no longer the port's.)
    return ("stacks at the deadline:\n" + ("\n\n".join(others))[-5000:]
            + ("\nsenders:" + senders if at else ""))


def run_in_subprocess(name, duration=None, timeout=None):
    """Run one scenario in a fresh interpreter; its figures, or
    ``{"name": ..., "failed": reason}`` for a crash or a hang."""
    sc = SCENARIOS[name]
    d = duration if duration is not None else sc["duration"] * (0.6 if SANITIZED else 1.0)
    if timeout is None:
        timeout = d + 4 * JOIN_GUARD_S + (60 if SANITIZED else 20)
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = [sys.executable, os.path.join(here, "wire_scenarios.py"), name, repr(d)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=here)
    except subprocess.TimeoutExpired as e:
        tail = (e.stderr or b"")[-6000:]
        return dict(name=name, failed=f"the scenario's process did not end within {timeout:.0f} s "
                                       f"(a thread hangs); stderr: {tail!r}")
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        return dict(name=name, failed=f"the scenario's process ended with {proc.returncode} "
                                      f"and no figures; stderr:\n{summarize_stacks(proc.stderr)}")
    return json.loads(lines[-1])


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    name = argv[0]
    duration = float(argv[1]) if len(argv) > 1 else None
    # A thread that never gives the interpreter back keeps the figures from
    # being printed: the stacks of every thread then go to stderr, for the test's
    # message, and the process ends.
    sc = SCENARIOS[name]
    d = duration if duration is not None else sc["duration"]
    faulthandler.dump_traceback_later(d + 4 * JOIN_GUARD_S + (30 if SANITIZED else 5), exit=True)
    result = run(name, duration)
    faulthandler.cancel_dump_traceback_later()
    if result.get("hung"):
        faulthandler.dump_traceback(all_threads=True)
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    # Senders that never came back may be blocked for good: end without them.
    os._exit(0)


if __name__ == "__main__":
    main()
