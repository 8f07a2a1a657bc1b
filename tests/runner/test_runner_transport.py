"""The compiled in-process transport on its own: routing, batching, errors, close."""
import signal
import threading
import time

import numpy as np
import pytest

from tarnex_zero.inference.transport import Transport, TransportClosed, TransportProtocolError

CELLS = 400


def request(id_, step=0):
    """Planes that name their sender: plane 0 holds id, plane 1 holds step, in cells 0 and 1."""
    planes = [[0.0] * CELLS for _ in range(5)]
    planes[0][0] = float(id_)
    planes[1][1] = float(step)
    planes[4][399] = 1.0
    return (id_, planes)


def echo_server(transport, stop, batch_sizes, max_batch=64):
    """Answers each request with logits = its plane 0 and values = (id, step, 0, 0)."""
    while not stop.is_set():
        try:
            ids, planes, generations = transport.next_batch(max_batch, 0.002, 0.05)
        except TransportClosed:
            return
        if len(ids) == 0:
            continue
        batch_sizes.append(len(ids))
        flat = planes.reshape(len(ids), 5, CELLS)
        values = np.zeros((len(ids), 4), np.float32)
        values[:, 0] = flat[:, 0, 0]
        values[:, 1] = flat[:, 1, 1]
        transport.send_replies(ids, np.ascontiguousarray(flat[:, 0, :]), values, generations)


@pytest.mark.parametrize("games, exchanges", [(1, 300), (8, 200), (64, 60)])
def test_every_reply_reaches_the_game_that_asked(games, exchanges):
    transport = Transport(games)
    stop = threading.Event()
    sizes = []
    server = threading.Thread(target=echo_server, args=(transport, stop, sizes))
    server.start()
    errors = []

    def game(id_):
        with transport.pipe(id_) as pipe:
            for step in range(exchanges):
                transport.put(request(id_, step))
                logits, values = pipe.recv()
                if not (logits.dtype == np.float32 and logits.shape == (CELLS,) and values.shape == (4,)):
                    errors.append(f"bad reply shape {logits.shape} {values.shape}")
                elif values[0] != id_ or values[1] != step or logits[0] != id_:
                    errors.append(f"game {id_} step {step} got the reply of {values[0]}/{values[1]}")

    threads = [threading.Thread(target=game, args=(i,)) for i in range(games)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    stop.set()
    server.join(timeout=10)
    assert not any(t.is_alive() for t in threads), "a game is still waiting"
    assert errors == []
    assert sum(sizes) == games * exchanges == transport.served
    assert max(sizes) <= 64
    if games > 1:
        assert max(sizes) > 1, "concurrent requests were never batched"


def test_batch_holds_the_planes_in_request_order_and_goes_early_when_everyone_waits():
    transport = Transport(3)
    pipes = [transport.pipe(i) for i in range(3)]
    for i in (2, 0, 1):
        transport.put(request(i, step=10 + i))
    start = time.monotonic()
    ids, planes, gens = transport.next_batch(8, 30.0, 1.0)  # would wait 30 s if it waited for a full batch
    assert time.monotonic() - start < 5.0
    assert ids.tolist() == [2, 0, 1]
    assert planes.shape == (3, 5, 20, 20) and planes.dtype == np.float32 and planes.flags.c_contiguous
    assert planes[:, 0, 0, 0].tolist() == [2.0, 0.0, 1.0]
    assert planes[:, 1, 0, 1].tolist() == [12.0, 10.0, 11.0]
    assert planes[:, 4, 19, 19].tolist() == [1.0, 1.0, 1.0]
    assert planes.sum() == 3 + 33 + 3
    transport.send_replies(ids, np.zeros((3, CELLS), np.float32), np.ones((3, 4), np.float32), gens)
    assert [p.recv()[1].tolist() for p in pipes] == [[1.0] * 4] * 3


def test_batch_is_capped_and_waits_only_briefly_for_latecomers():
    transport = Transport(4)
    pipes = [transport.pipe(i) for i in range(4)]
    for i in range(3):
        transport.put(request(i))
    ids, _, _ = transport.next_batch(2, 0.0, 1.0)
    assert ids.tolist() == [0, 1] and transport.queued == 1
    start = time.monotonic()
    ids, _, _ = transport.next_batch(8, 0.05, 1.0)  # game 3 never asks: the gather times out
    assert ids.tolist() == [2] and time.monotonic() - start < 5.0
    ids, planes, gens = transport.next_batch(8, 0.0, 0.05)  # nothing queued: the idle timeout ends the wait
    assert ids.shape == (0,) and planes.shape == (0, 5, 20, 20) and gens.shape == (0,)
    del pipes


def test_request_elements_of_other_numeric_types_and_sequences_are_read():
    transport = Transport(1)
    pipe = transport.pipe(0)
    grid = np.zeros((5, CELLS))
    grid[3, 7] = 1
    ints = [int(v) for v in grid[0]]
    ints[5] = np.float32(0.5)  # a NumPy scalar among Python ints
    planes = [ints, tuple(grid[1]), tuple(grid[2]), tuple(grid[3]), grid[4]]  # tuples and an ndarray row
    transport.put([0, planes])  # a list serves as the request too
    _, batch, _ = transport.next_batch(1, 0.0, 1.0)
    flat = batch.reshape(5, CELLS)
    assert flat[3, 7] == 1.0 and flat[0, 5] == 0.5 and batch.sum() == 1.5
    del pipe


@pytest.mark.parametrize(
    "bad, error",
    [
        ((0,), ValueError),
        ("ab", TypeError),
        ((0, [[0.0] * CELLS] * 4), ValueError),
        ((0, [[0.0] * 399] * 5), ValueError),
        ((0, [[0.0] * CELLS] * 4 + ["x" * CELLS]), TypeError),
        ((0, [[0.0] * CELLS] * 4 + [[None] * CELLS]), TypeError),
        (("0", [[0.0] * CELLS] * 5), TypeError),
        ((1, [[0.0] * CELLS] * 5), TransportProtocolError),  # id 1 has no open pipe
        ((7, [[0.0] * CELLS] * 5), TransportProtocolError),  # outside the slots
    ],
)
def test_malformed_requests_are_refused_and_nothing_is_queued(bad, error):
    transport = Transport(2)
    pipe = transport.pipe(0)
    with pytest.raises(error):
        transport.put(bad)
    assert transport.queued == 0
    transport.put(request(0))  # the slot is still usable
    assert transport.queued == 1
    del pipe


def test_out_of_order_calls_are_protocol_errors():
    transport = Transport(2)
    pipe = transport.pipe(0)
    with pytest.raises(TransportProtocolError):
        pipe.recv()  # no request
    with pytest.raises(TransportProtocolError):
        transport.pipe(0)  # already open
    transport.put(request(0))
    with pytest.raises(TransportProtocolError):
        transport.put(request(0))  # a second request before the reply
    ids, _, gens = transport.next_batch(4, 0.0, 1.0)
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((1, CELLS + 1), np.float32), np.zeros((1, 4), np.float32), gens)
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 3), np.float32), gens)
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((2, CELLS), np.float32), np.zeros((2, 4), np.float32), gens)
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 4), np.float32), gens[:0])
    transport.send_replies(ids, np.zeros((1, 10), np.float32), np.zeros((1, 5), np.float32), gens)
    logits, values = pipe.recv()
    assert logits.shape == (10,) and values.shape == (5,)
    with pytest.raises(TransportProtocolError):
        transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 4), np.float32), gens)


def test_a_released_pipe_drops_its_queued_request_and_the_id_can_be_reopened():
    transport = Transport(2)
    pipe = transport.pipe(1)
    transport.put(request(1))
    pipe.close()
    assert transport.queued == 0 and pipe.closed
    with pytest.raises(TransportProtocolError):
        pipe.recv()
    again = transport.pipe(1)
    transport.put(request(1, step=5))
    ids, planes, gens = transport.next_batch(4, 0.0, 1.0)
    assert ids.tolist() == [1] and planes[0, 1, 0, 1] == 5.0 and gens.tolist() == [again.generation] == [2]
    transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 4), np.float32), gens)
    assert again.recv()[0].shape == (CELLS,)


def test_close_wakes_every_waiting_game_and_the_server_with_the_message():
    games = 12
    transport = Transport(games)
    woken = []
    ready = threading.Barrier(games + 1)

    def game(id_):
        pipe = transport.pipe(id_)
        transport.put(request(id_))
        ready.wait()
        try:
            pipe.recv()
            woken.append("no error")
        except TransportClosed as exc:
            woken.append(str(exc))

    threads = [threading.Thread(target=game, args=(i,)) for i in range(games)]
    for t in threads:
        t.start()
    ready.wait()
    ids, _, gens = transport.next_batch(5, 0.0, 1.0)  # some requests taken by the server, the rest still queued
    assert len(ids) == 5
    time.sleep(0.05)
    transport.close("the network died")
    for t in threads:
        t.join(timeout=10)
    assert not any(t.is_alive() for t in threads)
    assert woken == ["the network died"] * games
    assert transport.closed and transport.close_message == "the network died"
    with pytest.raises(TransportClosed, match="the network died"):
        transport.next_batch(1, 0.0, None)
    with pytest.raises(TransportClosed):
        transport.send_replies(ids, np.zeros((5, CELLS), np.float32), np.zeros((5, 4), np.float32), gens)
    with pytest.raises(TransportClosed):
        transport.pipe(0)


def test_close_wakes_a_server_waiting_without_timeout_and_later_puts_fail():
    transport = Transport(1)
    pipe = transport.pipe(0)
    raised = []

    def server():
        try:
            transport.next_batch(1, 0.0, None)
        except TransportClosed as exc:
            raised.append(str(exc))

    t = threading.Thread(target=server)
    t.start()
    time.sleep(0.05)
    transport.close("stop")
    t.join(timeout=10)
    assert not t.is_alive() and raised == ["stop"]
    with pytest.raises(TransportClosed):
        transport.put(request(0))
    transport.close("a second message is ignored")
    assert transport.close_message == "stop"
    del pipe


def test_waits_release_the_interpreter_lock():
    # A game blocked in recv must let other Python threads run.
    transport = Transport(1)
    pipe = transport.pipe(0)
    transport.put(request(0))
    counter = [0]
    done = threading.Event()

    def busy():
        while not done.is_set():
            counter[0] += 1

    waiter = threading.Thread(target=lambda: pytest.raises(TransportClosed, pipe.recv))
    waiter.start()
    spinner = threading.Thread(target=busy)
    spinner.start()
    time.sleep(0.2)
    before = counter[0]
    time.sleep(0.2)
    assert counter[0] > before
    transport.close("end")
    done.set()
    waiter.join(timeout=10)
    spinner.join(timeout=10)
    assert not waiter.is_alive()


# -- slot generations, close of a pipe, timeouts -----------------------------

def answer(transport, ids, gens, marker):
    """Replies to a batch with every value set to marker."""
    n = len(ids)
    transport.send_replies(ids, np.zeros((n, CELLS), np.float32), np.full((n, 4), marker, np.float32), gens)


def recv_in_thread(pipe):
    """Starts pipe.recv() on a thread; returns (thread, outcome list: the reply's values or the error)."""
    outcome = []

    def run():
        try:
            outcome.append(pipe.recv()[1].tolist())
        except Exception as exc:  # noqa: BLE001 - the test looks at what came out
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def test_closing_a_pipe_wakes_its_waiting_recv_and_the_next_pipe_of_the_id_gets_its_own_reply():
    transport = Transport(1)
    old = transport.pipe(0)
    transport.put(request(0))
    waiter, woken = recv_in_thread(old)
    time.sleep(0.05)
    old.close()
    waiter.join(timeout=5)
    try:
        assert not waiter.is_alive(), "recv() slept on after its pipe was closed"
        assert len(woken) == 1 and isinstance(woken[0], TransportClosed)
        new = transport.pipe(0)
        transport.put(request(0, step=1))
        ids, _, gens = transport.next_batch(1, 0.0, 1.0)
        assert gens.tolist() == [new.generation] and new.generation == old.generation + 1
        answer(transport, ids, gens, 7.0)
        reader, got = recv_in_thread(new)
        reader.join(timeout=5)
        assert got == [[7.0] * 4]
    finally:
        transport.close("end of test")  # frees any thread still waiting


@pytest.mark.parametrize("new_request", ["none", "queued", "taken"])
def test_a_reply_for_a_game_that_left_never_reaches_the_game_that_took_its_id(new_request):
    transport = Transport(2)
    old = transport.pipe(0)
    transport.put(request(0))
    stale_ids, _, stale_gens = transport.next_batch(1, 0.0, 1.0)
    old.close()
    new = transport.pipe(0)
    if new_request != "none":
        transport.put(request(0, step=1))
    if new_request == "taken":
        ids, _, gens = transport.next_batch(1, 0.0, 1.0)
    answer(transport, stale_ids, stale_gens, 1.0)  # dropped without an error: nobody asked for it any more
    if new_request == "none":
        with pytest.raises(TransportProtocolError):
            new.recv()  # the new game has nothing outstanding: the stale reply did not land on it
        return
    if new_request == "queued":
        ids, _, gens = transport.next_batch(1, 0.0, 1.0)
    answer(transport, ids, gens, 2.0)
    assert new.recv()[1].tolist() == [2.0] * 4


@pytest.mark.parametrize("bad_row", ["id outside the slots", "generation never given", "id with no request"])
def test_one_bad_row_of_a_batch_still_lets_every_other_row_through(bad_row):
    transport = Transport(4)
    pipes = [transport.pipe(i) for i in range(4)]
    for i in range(3):
        transport.put(request(i))
    ids, _, gens = transport.next_batch(3, 0.0, 1.0)
    assert ids.tolist() == [0, 1, 2]
    bad_ids, bad_gens = ids.copy(), gens.copy()
    if bad_row == "id outside the slots":
        bad_ids[1] = 99
    elif bad_row == "generation never given":
        bad_gens[1] += 5
    else:
        bad_ids[1], bad_gens[1] = 3, pipes[3].generation  # open, but it never asked
    with pytest.raises(TransportProtocolError):
        answer(transport, bad_ids, bad_gens, 3.0)
    assert pipes[0].recv()[1].tolist() == [3.0] * 4
    assert pipes[2].recv()[1].tolist() == [3.0] * 4
    answer(transport, ids[1:2], gens[1:2], 4.0)  # row 1 is still waiting for its reply
    assert pipes[1].recv()[1].tolist() == [4.0] * 4


@pytest.mark.parametrize("idle, gather", [(float("inf"), 0.0), (1e300, 0.0), (1e12, 1e12), (1.0, float("inf"))])
def test_huge_timeouts_wait_instead_of_overflowing(idle, gather):
    transport = Transport(1)
    pipe = transport.pipe(0)
    timer = threading.Timer(0.2, transport.put, args=(request(0),))
    timer.start()
    start = time.monotonic()
    ids, _, _ = transport.next_batch(4, gather, idle)  # the gather ends at once: the only game is waiting
    timer.join()
    assert ids.tolist() == [0] and time.monotonic() - start >= 0.15
    del pipe


@pytest.mark.parametrize("idle, gather", [(-1.0, 0.0), (float("nan"), 0.0), (None, -0.5), (None, float("nan"))])
def test_negative_and_nan_timeouts_are_refused(idle, gather):
    with pytest.raises(ValueError):
        Transport(1).next_batch(1, gather, idle)


@pytest.mark.parametrize("outstanding", ["nothing", "queued", "taken", "pipe closed"])
def test_recv_after_the_transport_closed_raises_transport_closed(outstanding):
    transport = Transport(1)
    pipe = transport.pipe(0)
    if outstanding in ("queued", "taken"):
        transport.put(request(0))
    if outstanding == "taken":
        transport.next_batch(1, 0.0, 1.0)
    if outstanding == "pipe closed":
        pipe.close()
    transport.close("over")
    with pytest.raises(TransportClosed, match="over"):
        pipe.recv()


def test_a_reply_delivered_before_the_close_is_still_read():
    transport = Transport(1)
    pipe = transport.pipe(0)
    transport.put(request(0))
    ids, _, gens = transport.next_batch(1, 0.0, 1.0)
    answer(transport, ids, gens, 5.0)
    transport.close("over")
    assert pipe.recv()[1].tolist() == [5.0] * 4
    with pytest.raises(TransportClosed):
        pipe.recv()


# -- Ctrl-C while waiting on the main thread ---------------------------------

class Interrupted(Exception):
    pass


def _wait_recv(transport, pipes):
    transport.put(request(0))
    pipes[0].recv()


def _wait_first_request(transport, pipes):
    transport.next_batch(1, 0.0, None)


def _wait_gather(transport, pipes):
    transport.put(request(0))  # game 1 never asks: the gather waits out its (huge) timeout
    transport.next_batch(8, 1e9, None)


@pytest.mark.parametrize("wait", [_wait_recv, _wait_first_request, _wait_gather])
def test_a_signal_interrupts_a_wait_on_the_main_thread(wait):
    assert threading.current_thread() is threading.main_thread()
    transport = Transport(2)
    pipes = [transport.pipe(0), transport.pipe(1)]

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, handler)
    kill = threading.Timer(0.1, signal.pthread_kill, args=(threading.main_thread().ident, signal.SIGINT))
    rescue = threading.Timer(5.0, transport.close, args=("the signal was not seen",))  # so a failure cannot hang
    try:
        kill.start()
        rescue.start()
        start = time.monotonic()
        with pytest.raises(Interrupted):
            wait(transport, pipes)
        assert time.monotonic() - start < 2.0
    finally:
        rescue.cancel()
        kill.join()
        signal.signal(signal.SIGINT, previous)
    assert not transport.closed


# -- hostile requests ----------------------------------------------------------

class FloatThat:
    """A plane element whose conversion does something first."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


class IdThat:
    def __init__(self, action, value=0):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


class LyingList(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


def planes_of(value=0.0):
    return [[value] * CELLS for _ in range(5)]


def hostile_cases(transport):
    """(name, request, expected error or None, expected sum of the planes if accepted)."""
    cases = []

    planes = planes_of()
    row = planes[2]
    row[3] = FloatThat(row.clear)
    cases.append(("element clears its own row", (0, planes), ValueError, None))

    planes = planes_of()
    row = planes[1]
    row[399] = FloatThat(lambda: row.__setitem__(slice(None), [5.0] * CELLS))  # same length, every item replaced
    cases.append(("element replaces its own row's items", (0, planes), None, 1.0))

    planes = planes_of()
    planes[0][0] = FloatThat(lambda: planes.__setitem__(slice(None), []))
    cases.append(("element clears the planes list", (0, planes), None, 1.0))

    req = [None, planes_of()]
    req[0] = IdThat(req.clear)
    cases.append(("id clears the request list", req, None, 0.0))

    req = [None, planes_of()]
    req[0] = IdThat(req[1].clear)
    cases.append(("id clears the planes list", req, ValueError, None))

    cases.append(("request says 2, holds 1", LyingList([0], 2), ValueError, None))
    cases.append(("planes say 5, hold 4", (0, LyingList(planes_of()[:4], 5)), ValueError, None))
    cases.append(("plane says 400, holds 399", (0, [LyingList([0.0] * 399, CELLS)] + planes_of()[1:]), ValueError,
                  None))
    cases.append(("plane says 2**62, holds 400", (0, [LyingList([1.0] * CELLS, 2**62)] + planes_of()[1:]), None,
                  400.0))
    cases.append(("plane says 400, holds 10**5", (0, [LyingList([0.0] * 10**5, CELLS)] + planes_of()[1:]), ValueError,
                  None))

    planes = planes_of()
    planes[4][0] = FloatThat(lambda: transport.put((0, planes_of(9.0))))
    cases.append(("element puts a request for the same id", (0, planes), TransportProtocolError, 2000 * 9.0))
    return cases


CASE_NAMES = [case[0] for case in hostile_cases(None)]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_hostile_requests_are_read_safely(name):
    transport = Transport(1)
    pipe = transport.pipe(0)
    _, bad, error, total = next(case for case in hostile_cases(transport) if case[0] == name)
    if error is None:
        transport.put(bad)
    else:
        with pytest.raises(error):
            transport.put(bad)
    if total is None:
        assert transport.queued == 0
        transport.put(request(0))  # the slot is still usable
    else:
        _, planes, _ = transport.next_batch(1, 0.0, 1.0)
        assert planes.sum() == total
    del pipe


def test_an_element_that_closes_the_pipe_or_its_transport_while_it_is_read():
    transport = Transport(1)
    pipe = transport.pipe(0)
    planes = planes_of()
    planes[0][0] = FloatThat(pipe.close)
    with pytest.raises(TransportProtocolError):
        transport.put((0, planes))
    again = transport.pipe(0)
    planes[0][0] = FloatThat(lambda: transport.close("closed by an element"))
    with pytest.raises(TransportClosed):
        transport.put((0, planes))
    assert transport.queued == 0
    del again
