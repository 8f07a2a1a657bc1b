"""A forked process must not replay the random stream of its parent."""
import os
import sys

import pytest

import tarnex_self_play
from selfplay_responders import Config, Scripted


def play_history():
    config = Config(sims_per_move=4, sample_moves=400)
    responder = Scripted()
    history, _, _ = tarnex_self_play.generate_game_data(0, config, responder, responder)
    return history


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_forked_children_play_different_games(capfd):
    play_history()  # the parent's generator is now in use
    readers = []
    for _ in range(2):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # child: play one game, send its moves, leave at once
            os.close(read_end)
            try:
                os.write(write_end, repr(play_history()).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        readers.append((pid, read_end))
    games = []
    for pid, read_end in readers:
        with os.fdopen(read_end, "rb") as stream:
            games.append(stream.read())
        os.waitpid(pid, 0)
    capfd.readouterr()
    assert games[0] and games[1]
    assert games[0] != games[1]
