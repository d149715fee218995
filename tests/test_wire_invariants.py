"""The line under many threads: whole frames only, nothing on descriptors the
port gave up, every sender back.

Each row of the table is a threaded scenario run in a fresh interpreter
(``wire_scenarios.run_in_subprocess``: a write into a freed descriptor number
or a sender that never returns stays in that process).  Senders whose payloads
name sender and sequence write to a pseudo-terminal drained in bursts, so the
port's buffer fills and writes are taken in part; meanwhile another thread
may disconnect and connect the transport, close it and connect it to the same
or another line, or close (and open) the port object itself, and a third
keeps opening files and pseudo-terminals that take the descriptor numbers
given up.  ``wire_scenarios.problems`` says what in the figures breaks the
invariants, and which cut frames a close or a time-out may legitimately
leave.  ``bench/wire_scenarios.py`` runs the same table N times and counts.

Every row runs on both roads: pyserial's own Serial (the native writer) and a
trivial subclass (the port's own write).  Where the port object's own close()
runs under the port's own write, the race is pyserial's alone (its write and
close share self.fd and the cancel pipe without a lock): those rows are held
to pyserial's errors and no hang, not to what the line or the freed numbers
received.
"""

import pytest

import wire_scenarios


@pytest.mark.parametrize("name", list(wire_scenarios.SCENARIOS))
def test_wire_invariants(name):
    result = wire_scenarios.run_in_subprocess(name)
    problems = wire_scenarios.problems(result)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("stream, tolerated", [
    # Two frames whole.
    (lambda f: f(0, 0) + f(1, 0), None),
    # One frame's tail behind another's: never tolerated.
    (lambda f: f(0, 0)[:20] + f(1, 0) + f(0, 0)[20:], "bad"),
    # A frame that ends early, then the next: only where a close or a
    # time-out may end it.
    (lambda f: f(0, 0)[:20] + f(1, 0), "early"),
    (lambda f: f(0, 0)[:2] + f(1, 0), "early"),
    # Bytes before the first start byte, a payload no sender sent, a frame twice.
    (lambda f: b"\x01\x02" + f(0, 0), "bad"),
    (lambda f: f(0, 0)[:-2] + b"\x7f" + f(0, 0)[-1:], "bad"),
    (lambda f: f(0, 0) + f(0, 0), "twice"),
])
@pytest.mark.parametrize("closes", [False, True])
def test_the_judge_of_the_stream(stream, tolerated, closes):
    # The parser on streams built by hand: a judge that let a mixed frame
    # through would make every row of the table above pass.
    sc = dict(sizes=[40], disrupt="the port object's own close() and open()" if closes else None)
    filler = wire_scenarios.make_filler(2)
    data = stream(lambda k, seq: wire_scenarios.expected_frame(k, seq, sc["sizes"], filler))
    r = wire_scenarios.parse([data], sc, last=[1, 1], raised=[set(), set()], refused=[set(), set()],
                             filler=filler)
    if tolerated is None:
        assert (r["frames"], r["bad_chunks"], r["ended_early"], r["lost"]) == (2, 0, 0, 0)
    elif tolerated == "bad":
        assert r["bad_chunks"] >= 1
    elif tolerated == "twice":
        assert r["duplicates"] == 1
    else:
        assert (r["bad_chunks"], r["ended_early"]) == ((0, 1) if closes else (1, 0))
