"""The compiled in-process transport on its own: routing, batching, errors, close."""
import threading
import time

import numpy as np
import pytest

from tarnex_zero.transport import Transport, TransportClosed, TransportProtocolError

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
            ids, planes = transport.next_batch(max_batch, 0.002, 0.05)
        except TransportClosed:
            return
        if len(ids) == 0:
            continue
        batch_sizes.append(len(ids))
        flat = planes.reshape(len(ids), 5, CELLS)
        values = np.zeros((len(ids), 4), np.float32)
        values[:, 0] = flat[:, 0, 0]
        values[:, 1] = flat[:, 1, 1]
        transport.send_replies(ids, np.ascontiguousarray(flat[:, 0, :]), values)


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
    ids, planes = transport.next_batch(8, 30.0, 1.0)  # would wait 30 s if it waited for a full batch
    assert time.monotonic() - start < 5.0
    assert ids.tolist() == [2, 0, 1]
    assert planes.shape == (3, 5, 20, 20) and planes.dtype == np.float32 and planes.flags.c_contiguous
    assert planes[:, 0, 0, 0].tolist() == [2.0, 0.0, 1.0]
    assert planes[:, 1, 0, 1].tolist() == [12.0, 10.0, 11.0]
    assert planes[:, 4, 19, 19].tolist() == [1.0, 1.0, 1.0]
    assert planes.sum() == 3 + 33 + 3
    transport.send_replies(ids, np.zeros((3, CELLS), np.float32), np.ones((3, 4), np.float32))
    assert [p.recv()[1].tolist() for p in pipes] == [[1.0] * 4] * 3


def test_batch_is_capped_and_waits_only_briefly_for_latecomers():
    transport = Transport(4)
    pipes = [transport.pipe(i) for i in range(4)]
    for i in range(3):
        transport.put(request(i))
    ids, _ = transport.next_batch(2, 0.0, 1.0)
    assert ids.tolist() == [0, 1] and transport.queued == 1
    start = time.monotonic()
    ids, _ = transport.next_batch(8, 0.05, 1.0)  # game 3 never asks: the gather times out
    assert ids.tolist() == [2] and time.monotonic() - start < 5.0
    ids, planes = transport.next_batch(8, 0.0, 0.05)  # nothing queued: the idle timeout ends the wait
    assert ids.shape == (0,) and planes.shape == (0, 5, 20, 20)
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
    _, batch = transport.next_batch(1, 0.0, 1.0)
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
    ids, _ = transport.next_batch(4, 0.0, 1.0)
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((1, CELLS + 1), np.float32), np.zeros((1, 4), np.float32))
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 3), np.float32))
    with pytest.raises(ValueError):
        transport.send_replies(ids, np.zeros((2, CELLS), np.float32), np.zeros((2, 4), np.float32))
    transport.send_replies(ids, np.zeros((1, 10), np.float32), np.zeros((1, 5), np.float32))
    logits, values = pipe.recv()
    assert logits.shape == (10,) and values.shape == (5,)
    with pytest.raises(TransportProtocolError):
        transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 4), np.float32))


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
    ids, planes = transport.next_batch(4, 0.0, 1.0)
    assert ids.tolist() == [1] and planes[0, 1, 0, 1] == 5.0
    transport.send_replies(ids, np.zeros((1, CELLS), np.float32), np.zeros((1, 4), np.float32))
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
    ids, _ = transport.next_batch(5, 0.0, 1.0)  # some requests taken by the server, the rest still queued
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
        transport.send_replies(ids, np.zeros((5, CELLS), np.float32), np.zeros((5, 4), np.float32))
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
