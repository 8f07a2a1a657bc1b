"""A person's game against the arena's players in the browser, with the network's view of any position
and a review of a finished game.

The server holds one game at a time (a new game gets a new id; a request naming another id is
refused). A seat is taken by the person (``person``) or by a player as the arena names it
(``greedy``, ``random``, ``uniform@S``, a checkpoint ``FILE@S``, S at most ``MAX_SIMS``): the
computer seats move by themselves, one pick at a time, each pick a search of the self-play games
from the position on the board (``play.native.search_position``) or a search-free player's pick, on
a worker thread so the server keeps answering while they think; after each computer piece they wait
the table's pace (settable, 0 for none) so that a person sees what they did. A search in progress
stops as soon as its game is replaced or changed.

The person lays a whole piece (the server picks its cells one by one through the engine, the last
one naming the piece: a whole piece that also begins a bigger one still held, such as the straight
four beside the straight five, ends the turn there) or picks single cells.

Positions are the cells picked from the start, in order, with the piece and orientation of every
piece the person laid (``laid``); every change is checked by replaying them in the engine, and a
refused request leaves the game as it was. A finished game is saved as a record of the training
format (``records.write_record``, ``laid`` in its metadata: ``show``, ``train`` and the arena read
it); an unfinished one as a position file (JSON: ``{"picks": [[player, cell], ...], "laid": [[pick,
piece, variant], ...]}``, ``laid`` optional); both load again from the save folder (nothing outside
it is read), opening at their end.

Analysis of the position after any number of picks: the network's policy over the legal cells
(a softmax of its logits there), its value for each player, and on request a search of N
simulations with the visits, priors and mean values of its top cells and the whole piece the search
would lay from each of the first ones; a hint is that search for the person's move. A finished game
is reviewed on request (``show.review``), the review kept beside the record it was loaded from.
"""
from __future__ import annotations

import asyncio
import json
import os
import stat
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable

import numpy as np
import tarnex
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse
from starlette.routing import Route
from tarnex.drawing import PLAYER_COLOURS, PLAYER_NAMES

from ..arena.games import PlayerUnusable, make_player_evaluator
from ..arena.players import ArenaPlayer, PlayerError, parse_player
from ..arena.settings import ARENA_SEARCH
from ..base.files import atomic_write
from ..base.optional import MissingDependency
from ..networks.features import FORMAT_PLANES, input_format_of, request_after
from ..networks import UniformEvaluator
from ..play import native
from ..play.settings import SearchSettings
from ..records import RecordError, laid_entries, read_record, record_files, write_record
from ..show.pieces import PIECE_NAMES, PIECE_TITLES, Walk, cell_name, place_name, variant_of, walk
from ..show.review import (CachedNetwork, ReviewStopped, complete_piece, game_digest, network_identity,
                           read_review, review_game, review_path, search_value, write_review)
from .server import STATIC, error, json_body, static_mount

__all__ = ["PERSON", "PlaySetup", "PlayError", "GameState", "Table", "play_routes", "load_picks", "PLAY_SIMS",
           "CachedNetwork", "MAX_SIMS"]

PERSON = "person"
CELLS = 400
# Simulations per move of a searching computer seat without its own @S.
PLAY_SIMS = 64
# The most simulations of one search: of a seat, of the analysis, of a review.
MAX_SIMS = 100_000
# The longest pause after a computer's piece.
MAX_PACE = 5.0
PIECES = tarnex.pieces()
# A network here evaluates one position at a time: a batch of one gains nothing from more threads,
# and on a busy machine their spinning made each evaluation many times slower (bench/bench_play.py).
NETWORK_THREADS = 1
# The rows of a search whose whole piece is worked out, and the share of the simulations that takes.
PIECE_ROWS = 3
SAVED_LIST = 200


class PlayError(ValueError):
    """A request that cannot be done; ``status`` is its HTTP status, the text one line."""

    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.status = status


class SearchStopped(Exception):
    """A computer's search whose game was replaced or changed."""


@dataclass(frozen=True)
class PlaySetup:
    """What the command is asked for: the four seats (``person`` or a player), the search of the
    computer seats and of the analysis, the analysis network, where games are saved, a game to start
    from, and the pause after each computer piece."""

    seats: tuple[str, str, str, str] = (PERSON, "greedy", "greedy", "greedy")
    sims: int = PLAY_SIMS
    analysis: str = "uniform"
    save_dir: Path = Path("played")
    load: Path | None = None
    search: SearchSettings = ARENA_SEARCH
    seed: int | None = None
    pace: float = 0.0


# --- positions -------------------------------------------------------------------


def replay_picks(picks, laid: dict | None = None) -> Walk:
    """The game after ``picks`` (cells), ``laid`` ({pick: (piece, variant)}) ending those picks' turns with
    their piece; PlayError naming the first bad one."""
    try:
        return walk(picks, {k: v[0] for k, v in (laid or {}).items()})
    except (ValueError, TypeError) as exc:
        raise PlayError(f"the position cannot be reached: {exc}") from None


def load_picks(path: Path) -> tuple[list[int], dict, dict]:
    """The cells of a record (``.npz``) or a position file (``.json``), the pieces laid in it
    ({pick: (piece, variant)}), and what it says of its game."""
    path = Path(path)
    if not _regular(path):
        raise PlayError(f"{path.name}: no such file")
    if path.suffix == ".npz":
        try:
            record = read_record(path)
        except RecordError as exc:
            raise PlayError(str(exc)) from None
        pairs = [(int(p), int(c)) for p, c in record.history]
        laid = laid_entries(record.metadata.get("laid"), len(pairs))
        about = {"kind": "record", "metadata": record.metadata, "name": path.name, "path": str(path)}
    else:
        try:
            data = json.loads(path.read_text())
            pairs = [(int(p), int(c)) for p, c in data["picks"]]
            laid = laid_entries(data.get("laid"), len(pairs))
        except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError, RecursionError) as exc:
            raise PlayError(f"{path.name}: not a position file ({{\"picks\": [[player, cell], ...]}}): {exc}") from None
        about = {"kind": "position", "seats": data.get("seats"), "name": path.name, "path": str(path)}
    played = replay_picks([c for _, c in pairs], laid)
    if [list(h) for h in played.game.history] != [list(p) for p in pairs]:
        raise PlayError(f"{path.name}: its players are not those who were to move")
    return [c for _, c in pairs], laid, about


def _regular(path: Path) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def piece_catalogue() -> list[dict]:
    """Every piece with its names and orientations: for turn r (quarter turns clockwise) and flip f, the
    variant index at ``orient[4 * f + r]``; each variant's squares as (row, column)."""
    out = []
    for piece in PIECES:
        shapes = [tuple(map(tuple, v.shape)) for v in piece.variants]
        orient = []
        for flip in (False, True):
            grid = tarnex.Piece.flip(piece.shape) if flip else piece.shape
            for _ in range(4):
                orient.append(shapes.index(tuple(map(tuple, grid))))
                grid = tarnex.Piece.rotate(grid)
        variants = [[[r, c] for r, row in enumerate(v.shape) for c, on in enumerate(row) if on] for v in piece.variants]
        out.append({"id": piece.id, "size": piece.size, "variants": variants, "orient": orient,
                    "name": PIECE_NAMES[piece.id], "title": PIECE_TITLES[piece.id]})
    return out


class _Stoppable:
    """A network that refuses to answer once ``stopped()`` says so: the search asking it ends there."""

    def __init__(self, evaluator, stopped: Callable[[], bool]):
        self.evaluator = evaluator
        self.input_format = input_format_of(evaluator)
        self.stopped = stopped

    def evaluate(self, planes, player=None):
        if self.stopped():
            raise SearchStopped("the game changed")
        if player is None:
            return self.evaluator.evaluate(planes)
        return self.evaluator.evaluate(planes, player)


# --- seats -------------------------------------------------------------------------


@dataclass
class Seat:
    name: str  # "person" or the player as the arena names it
    player: ArenaPlayer | None  # None for the person

    @property
    def person(self) -> bool:
        return self.player is None

    @property
    def label(self) -> str:
        return PERSON if self.player is None else self.player.label


@dataclass
class GameState:
    """One game: its id, seats, the cells picked, the pieces the person laid ({pick: (piece, variant)}),
    each pick's visit fractions and search value (None: not searched)."""

    id: str
    seats: list[Seat]
    picks: list[int] = field(default_factory=list)
    laid: dict[int, tuple[int, int]] = field(default_factory=dict)
    policies: list[np.ndarray | None] = field(default_factory=list)
    values: list[float | None] = field(default_factory=list)
    version: int = 0  # bumped by every change, so a computer move of an older position is dropped
    loaded: dict | None = None  # the record or position the game started from
    loaded_picks: list[int] = field(default_factory=list)
    saved: str | None = None
    failure: str | None = None  # why the computer could not move
    notice: str | None = None  # what the last change did, for the page to say
    taken_back: tuple | None = None  # the game before "play on from here", which undo brings back
    _walk: tuple | None = None

    def walked(self) -> Walk:
        key = (self.version, len(self.picks))
        if self._walk is None or self._walk[0] != key:
            self._walk = (key, replay_picks(self.picks, self.laid))
        return self._walk[1]

    def game(self) -> tarnex.Game:
        return self.walked().game

    def laid_until(self, at: int) -> dict[int, tuple[int, int]]:
        return {k: v for k, v in self.laid.items() if k < at}

    def snapshot(self) -> tuple:
        return list(self.picks), dict(self.laid), list(self.policies), list(self.values)

    def restore(self, snap: tuple) -> None:
        self.picks, self.laid, self.policies, self.values = (list(snap[0]), dict(snap[1]), list(snap[2]),
                                                             list(snap[3]))


@dataclass
class ReviewJob:
    """A review being made or made: of which game (id and version), with which network and simulations."""

    game: str
    version: int
    sims: int
    total: int
    done: int = 0
    state: str = "running"  # running, done, failed, stopped
    result: dict | None = None
    error: str | None = None
    kept: str | None = None  # the file it was kept in or read from

    def as_dict(self, full: bool = False) -> dict:
        out = {"state": self.state, "done": self.done, "total": self.total, "sims": self.sims, "error": self.error,
               "kept": Path(self.kept).name if self.kept else None}
        if full:
            out["review"] = self.result
        return out


class Table:
    """The server's game, the players' networks and the worker threads of the computer seats and reviews."""

    def __init__(self, setup: PlaySetup, *, threads: int | None = NETWORK_THREADS):
        self.setup = setup
        self.threads = threads
        self.lock = threading.RLock()
        self.worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="play-search")
        self.reviewer = ThreadPoolExecutor(max_workers=1, thread_name_prefix="play-review")
        self.networks: dict[str, object] = {}
        self.thinking = False
        self.task: asyncio.Task | None = None
        self.stopped_searches = 0  # computer searches stopped because their game was replaced or changed
        self.pace = self.check_pace(setup.pace)
        self.review: ReviewJob | None = None
        self.seed = np.random.SeedSequence(setup.seed)
        self.analysis = self.player(setup.analysis) if setup.analysis != PERSON else None
        if self.analysis is not None and not self.analysis.searches:
            raise PlayError(f"the analysis needs a network, and {setup.analysis} has none")
        seats = self.seats(setup.seats)
        picks, laid, about = load_picks(setup.load) if setup.load else ([], {}, None)
        self.state = self.fresh(seats, picks, laid, about)
        if about is not None:
            self.kept_review(self.state)

    # -- players -------------------------------------------------------------------
    def player(self, text: str) -> ArenaPlayer:
        try:
            player = parse_player(text, self.setup.sims)
        except PlayerError as exc:
            raise PlayError(str(exc)) from None
        if player.searches and not 1 <= int(player.sims) <= MAX_SIMS:
            raise PlayError(f"player {text.strip()}: the simulations a move must be 1..{MAX_SIMS}, not {player.sims}")
        if player.searches:
            self.evaluator(player)  # a player that cannot be built is refused here, not in the middle of a game
        return player

    def seats(self, names) -> list[Seat]:
        if not isinstance(names, (list, tuple)) or len(names) != 4 or not all(isinstance(n, str) for n in names):
            raise PlayError("seats must be four names: person or a player (greedy, random, uniform@S, FILE@S)")
        return [Seat(PERSON, None) if n.strip() == PERSON else Seat(n.strip(), self.player(n)) for n in names]

    def evaluator(self, player: ArenaPlayer):
        key = player.path or player.kind
        if key not in self.networks:
            try:
                self.networks[key] = (UniformEvaluator() if player.kind == "uniform"
                                      else CachedNetwork(make_player_evaluator(player, threads=self.threads)))
            except (PlayerUnusable, MissingDependency) as exc:
                raise PlayError(str(exc)) from None
        return self.networks[key]

    def fresh(self, seats: list[Seat], picks: list[int], laid: dict, about: dict | None) -> GameState:
        state = GameState(uuid.uuid4().hex[:12], seats, list(picks), dict(laid), [None] * len(picks),
                          [None] * len(picks), loaded=about, loaded_picks=list(picks))
        if about is not None:
            pieces = len(state.walked().turns)
            state.notice = (f"loaded {about['name']}: {pieces} pieces, {len(picks)} cells"
                            + (", the game is over" if state.game().over else ""))
        return state

    def next_seed(self) -> int:
        return int(self.seed.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])

    @staticmethod
    def check_pace(seconds) -> float:
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds <= MAX_PACE:
            raise PlayError(f"the pause after a computer's piece must be 0..{MAX_PACE:g} seconds, not {seconds!r}")
        return float(seconds)

    # -- what the page sees ----------------------------------------------------------
    def view(self, state: GameState) -> dict:
        played = state.walked()
        game = played.game
        player = game.current_player
        seat = state.seats[player] if player is not None else None
        person = seat is not None and seat.person
        placements = []
        if person:
            pieces_left = game.board.pieces(player)
            found = set()
            for cell, options in game.placements().items():
                for index, variant, anchor in options:
                    found.add((pieces_left[index], variant, anchor))
            placements = sorted(found)
        starts, who = played.starts, played.movers
        scores = game.score()
        payoff = game.payoff() if game.over else None
        in_game = set(game.players)
        people = [p for p in range(4) if state.seats[p].person]
        turns = []
        last = [[] for _ in range(4)]
        for n, turn in enumerate(played.turns):
            row = turn.as_dict()
            row.update(n=n, by=state.seats[turn.player].label, value=state.values[turn.start]
                       if turn.start < len(state.values) else None)
            turns.append(row)
            last[turn.player] = turn.cells
        notice = state.notice
        if not game.over and people and not any(p in in_game for p in people) and not person:
            notice = "You have no move left: the computers play on to the end of the game."
        return {
            "game": state.id,
            "version": state.version,
            "seats": [{"name": s.label, "person": s.person} for s in state.seats],
            "history": [list(pair) for pair in game.history],
            "laid": [[k, piece, variant] for k, (piece, variant) in sorted(state.laid.items())],
            "to_move": player,
            "person_to_move": person,
            "legal": game.legal_tiles() if person else [],
            "placements": placements,
            "turn_picks": self.turn_picks(state.picks, starts),
            "turn_starts": [j for j in range(len(state.picks) + 1) if starts[j]],
            "turns": turns,
            "last_pieces": last,
            "pieces_left": [game.board.pieces(p) for p in range(4)],
            "scores": scores,
            # What a person counts: the squares each player has on the board (and the bonus at the end).
            "points": [s + 89 for s in scores],
            "payoff": payoff,
            "winners": [p for p in range(4) if payoff[p] > 0] if payoff else [],
            "out": [p not in in_game for p in range(4)],
            "over": game.over,
            "thinking": self.thinking and not game.over and not person,
            "can_undo": state.taken_back is not None or any(
                starts[j] and who[j] is not None and state.seats[who[j]].person for j in range(len(state.picks))),
            "taken_back": state.taken_back is not None,
            "loaded": state.loaded is not None,
            "loaded_name": state.loaded["name"] if state.loaded else None,
            "loaded_moves": len(state.loaded_picks),
            "saved": state.saved,
            "failure": state.failure,
            "notice": notice,
            "pace": self.pace,
            "review": self.review.as_dict() if self.review is not None and self.review.game == state.id else None,
        }

    @staticmethod
    def turn_picks(picks: list[int], starts: list[bool]) -> list[int]:
        """The cells picked so far in the turn in progress."""
        last = max(j for j in range(len(picks) + 1) if starts[j])
        return picks[last:]

    def current(self, game_id) -> GameState:
        state = self.state
        if game_id is not None and game_id != state.id:
            raise PlayError(f"there is no game {game_id!r} here (the game now is {state.id})", 404)
        return state

    # -- changes (under the lock; each either happens whole or not at all) --------------------
    def person_turn(self, state: GameState, game: tarnex.Game) -> int:
        if game.over:
            raise PlayError("the game is over", 409)
        player = game.current_player
        if not state.seats[player].person:
            raise PlayError(f"it is not your turn: player {player} ({state.seats[player].label}) is to move", 409)
        return player

    def pick(self, state: GameState, cell) -> None:
        if isinstance(cell, bool) or not isinstance(cell, int):
            raise PlayError(f"a cell is a number 0..399, not {cell!r}")
        if not 0 <= cell < CELLS:
            raise PlayError(f"cell {cell} is not on the board (0..399)")
        game = state.game()
        self.person_turn(state, game)
        if cell not in game.legal_tiles():
            raise PlayError(f"cell {cell} is not legal now")
        self.apply(state, [cell], [None], [None])

    def place(self, state: GameState, piece, variant, anchor) -> None:
        for name, value in (("piece", piece), ("variant", variant), ("anchor", anchor)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise PlayError(f"{name} must be a number, not {value!r}")
        game = state.game()
        player = self.person_turn(state, game)
        left = game.board.pieces(player)
        if piece not in left:
            raise PlayError(f"piece {piece} is not among player {player}'s pieces")
        index = left.index(piece)
        if (index, variant, anchor) not in game.placements().get(self.first_cell(piece, variant, anchor), set()):
            raise PlayError(f"piece {piece} in orientation {variant} does not fit at cell {anchor}")
        done = set(self.turn_picks(state.picks, state.walked().starts))
        cells = [c for c in self.cells_of(piece, variant, anchor) if c not in done]
        self.apply(state, cells, [None] * len(cells), [None] * len(cells), laid=(piece, variant))

    @staticmethod
    def cells_of(piece: int, variant: int, anchor: int) -> list[int]:
        if not 0 <= piece < len(PIECES) or not 0 <= variant < len(PIECES[piece].variants):
            raise PlayError(f"piece {piece} has no orientation {variant}")
        return [anchor + s for s in PIECES[piece].variants[variant].squares]

    def first_cell(self, piece: int, variant: int, anchor: int) -> int:
        return self.cells_of(piece, variant, anchor)[0]

    def apply(self, state: GameState, cells: list[int], policies: list, values: list,
              laid: tuple[int, int] | None = None, *, computer: bool = False) -> None:
        """Picks the cells, the last one ending the turn with the piece ``laid`` (piece id, variant) when
        given; all or nothing (a position the engine refuses leaves the game as it was). A computer's pick
        keeps what undo would bring back; the person's own move lets it go."""
        picks = state.picks + list(cells)
        pieces = dict(state.laid)
        if laid is not None:
            pieces[len(picks) - 1] = laid
        played = replay_picks(picks, pieces)
        state.picks, state.laid = picks, pieces
        state.policies.extend(policies)
        state.values.extend(values)
        state._walk = ((state.version + 1, len(picks)), played)
        notice = state.notice
        self.changed(state, keep_taken_back=computer)
        if computer and state.taken_back is not None:
            state.notice = notice

    @staticmethod
    def changed(state: GameState, *, keep_taken_back: bool = False) -> None:
        state.version += 1
        state.saved = None
        state.notice = None
        if not keep_taken_back:
            state.taken_back = None

    def cut(self, state: GameState, at: int) -> None:
        del state.picks[at:]
        del state.policies[at:]
        del state.values[at:]
        state.laid = state.laid_until(at)

    def undo(self, state: GameState) -> None:
        if state.taken_back is not None:  # "play on from here" taken back: the game as it was
            state.restore(state.taken_back)
            self.changed(state)
            state.failure = None
            state.notice = "the game is back as it was before you played on from an earlier position"
            return
        played = state.walked()
        starts, who = played.starts, played.movers
        targets = [j for j in range(len(state.picks)) if starts[j] and who[j] is not None and state.seats[who[j]].person]
        if not targets:
            raise PlayError("there is no move of yours to take back", 409)
        self.cut(state, targets[-1])
        self.changed(state)
        state.failure = None

    def truncate(self, state: GameState, moves) -> None:
        if isinstance(moves, bool) or not isinstance(moves, int) or not 0 <= moves <= len(state.picks):
            raise PlayError(f"moves must be 0..{len(state.picks)}, not {moves!r}")
        if moves == len(state.picks):
            return
        before = state.snapshot()
        self.cut(state, moves)
        self.changed(state)
        state.taken_back = before
        state.failure = None
        state.notice = (f"took the game back to cell {moves} of {len(before[0])}: play on from here, "
                        "or undo to bring the rest back")

    def save(self, state: GameState) -> str:
        game = state.game()
        folder = Path(self.setup.save_dir)
        folder.mkdir(parents=True, exist_ok=True)
        laid = [[k, piece, variant] for k, (piece, variant) in sorted(state.laid.items())]
        meta = {"source": "play", "seats": [s.label for s in state.seats], "search": self.setup.search.as_dict(),
                "laid": laid}
        if game.over:
            taken = {i for i, _ in record_files(folder)}
            index = max(taken, default=-1) + 1
            policies = np.zeros((len(state.picks), CELLS), dtype=np.float32)
            for m, (cell, policy) in enumerate(zip(state.picks, state.policies)):
                if policy is None:
                    policies[m, cell] = 1.0
                else:
                    policies[m] = policy
            path = write_record(folder, index, game.history, policies, game.payoff(), meta)
        else:
            index = 0
            while (folder / f"position-{index:06d}.json").exists():
                index += 1
            path = folder / f"position-{index:06d}.json"
            with atomic_write(path) as handle:
                handle.write(json.dumps({"picks": [list(p) for p in game.history], "laid": laid,
                                         "seats": meta["seats"]}).encode())
        state.saved = str(path)
        return str(path)

    # -- the save folder ---------------------------------------------------------------
    def saved_file(self, text) -> Path:
        """The file of the save folder that ``text`` names (a name there, or a path leading into it);
        PlayError 403 for anything outside it, whether or not it exists, and 404 for no such file there."""
        if not isinstance(text, str) or not text.strip() or "\x00" in text:
            raise PlayError("load needs the name of a record (.npz) or a position file (.json) in the save folder")
        folder = Path(self.setup.save_dir).resolve()
        given = Path(text.strip()).expanduser()
        path = (given if given.is_absolute() else folder / given)
        try:
            resolved = path.resolve()
        except (OSError, RuntimeError):
            resolved = None
        if resolved is None or not resolved.is_relative_to(folder) or resolved.suffix not in (".npz", ".json"):
            raise PlayError(f"only records (.npz) and positions (.json) of the save folder {self.setup.save_dir} "
                            f"load here", 403)
        if not _regular(resolved):
            raise PlayError(f"there is no {resolved.relative_to(folder)} in the save folder", 404)
        return resolved

    def saved_games(self) -> list[str]:
        folder = Path(self.setup.save_dir)
        try:
            entries = [e for e in os.scandir(folder) if e.name.endswith((".npz", ".json"))
                       and not e.name.endswith(".review.json") and not e.name.startswith(".")
                       and e.is_file()]
        except OSError:
            return []
        entries.sort(key=lambda e: (-e.stat().st_mtime, e.name))
        return [e.name for e in entries[:SAVED_LIST]]

    # -- the computer seats --------------------------------------------------------------
    def computer_move(self, state: GameState):
        """The next pick of the computer seat to move (on the worker thread), or None."""
        with self.lock:
            picks, version = list(state.picks), state.version
            played = state.walked()
            game = played.game
            if game.over or state.seats[game.current_player].person or state is not self.state:
                return None
            positions = list(played.positions)
            player = state.seats[game.current_player].player
            seed = self.next_seed()
        if not player.searches:
            return version, native.search_free_cell(player.kind, picks, seed, pieces=positions), None, None
        stale = lambda: state is not self.state or state.version != version  # noqa: E731
        found = native.search_position(picks, replace(self.setup.search, sims_per_move=player.sims),
                                       _Stoppable(self.evaluator(player), stale), seed=seed, pieces=positions)
        policy = np.zeros(CELLS, dtype=np.float32)
        total = max(int(found.visits.sum()), 1)
        policy[found.cells] = found.visits / total
        return version, found.cell, policy, search_value(found)

    async def play_computers(self) -> None:
        """Plays the computer seats' picks until a person is to move or the game is over, pausing the
        table's pace after each computer piece that another computer follows."""
        loop = asyncio.get_running_loop()
        try:
            while True:
                state = self.state
                self.thinking = True
                version = state.version
                try:
                    move = await loop.run_in_executor(self.worker, self.computer_move, state)
                except Exception as exc:  # a network that fails: the game waits, the page says why
                    with self.lock:
                        if state is not self.state or state.version != version:
                            self.stopped_searches += 1
                            continue  # the game was replaced or changed under the search: play the new one
                        state.failure = f"the computer could not move: {type(exc).__name__}: {exc}".splitlines()[0]
                    return
                if move is None:
                    return
                version, cell, policy, value = move
                pause = False
                with self.lock:
                    if state is self.state and state.version == version:
                        self.apply(state, [cell], [policy], [value], computer=True)
                        played = state.walked()
                        mover = played.game.current_player
                        pause = (played.starts[-1] and mover is not None and not state.seats[mover].person
                                 and self.pace > 0)
                if pause:
                    await asyncio.sleep(self.pace)
        finally:
            self.thinking = False
            self.task = None

    def kick(self) -> None:
        """Starts the computer seats when one is to move (from the event loop)."""
        if self.task is None:
            state = self.state
            game = state.game()
            if not game.over and not state.seats[game.current_player].person and state.failure is None:
                self.thinking = True
                self.task = asyncio.get_running_loop().create_task(self.play_computers())

    # -- analysis ------------------------------------------------------------------------
    def analysis_player(self) -> ArenaPlayer:
        if self.analysis is None:
            raise PlayError("no network for the analysis (start with --analysis PLAYER)", 409)
        return self.analysis

    def position(self, state: GameState, at) -> tuple[list[int], list[int]]:
        """The picks and the pieces ending turns (per pick, -1 for none) of the position after ``at`` picks."""
        if at is None:
            at = len(state.picks)
        if isinstance(at, str):
            if not at.isdigit():
                raise PlayError(f"at must be a number of moves, not {at!r}")
            at = int(at)
        if isinstance(at, bool) or not isinstance(at, int):
            raise PlayError(f"at must be a number of moves, not {at!r}")
        if not 0 <= at <= len(state.picks):
            raise PlayError(f"at must be 0..{len(state.picks)}, not {at}")
        return list(state.picks[:at]), list(state.walked().positions[:at])

    @staticmethod
    def game_at(picks: list[int], positions: list[int]) -> tarnex.Game:
        game = tarnex.Game()
        for cell, position in zip(picks, positions):
            game.apply(cell, None if position < 0 else position)
        return game

    def evaluate(self, picks: list[int], positions: list[int]) -> dict:
        """The analysis network's policy over the legal cells and value per player (worker thread)."""
        game = self.game_at(picks, positions)
        if game.over:
            return {"at": len(picks), "over": True, "policy": {}, "values": None, "to_move": None}
        player = game.current_player
        evaluator = self.evaluator(self.analysis_player())
        if input_format_of(evaluator) == FORMAT_PLANES:
            logits, values = evaluator.evaluate(np.asarray(game.planes(), dtype=np.float32).reshape(1, 5, 20, 20))
        else:
            request = request_after(picks, input_format_of(evaluator), positions)
            logits, values = evaluator.evaluate(request, np.asarray([player]))
        logits = np.asarray(logits, dtype=np.float64).reshape(-1)
        values = np.asarray(values, dtype=np.float64).reshape(-1)
        legal = game.legal_tiles()
        chosen = logits[legal]
        weights = np.exp(chosen - chosen.max())
        weights /= weights.sum()
        by_player = [float(values[(q + player) % 4]) for q in range(4)]
        return {"at": len(picks), "over": False, "to_move": player,
                "policy": {str(c): float(w) for c, w in zip(legal, weights)}, "values": by_player}

    def search(self, picks: list[int], positions: list[int], sims: int, top: int = 8) -> dict:
        """A search of ``sims`` simulations without root noise, and the whole piece it would lay from each
        of its first cells (a search of a quarter of the simulations for each later pick; worker thread)."""
        player = self.analysis_player()
        network = self.evaluator(player)
        settings = replace(self.setup.search, sims_per_move=sims, sample_moves=0)
        found = native.search_position(picks, settings, network, noise=False, seed=self.next_seed(), pieces=positions)
        order = np.argsort(-found.visits, kind="stable")[:top]
        rows = []
        follow = max(8, sims // 4)
        for rank, i in enumerate(order):
            cell = int(found.cells[i])
            piece = (complete_piece(picks, positions, cell, network, self.setup.search, follow)
                     if rank < PIECE_ROWS and found.visits[i] > 0 else None)
            rows.append({"cell": cell, "where": cell_name(cell), "visits": int(found.visits[i]),
                         "prior": float(found.priors[i]),
                         "value": None if np.isnan(found.q_values[i]) else float(found.q_values[i]), "piece": piece})
        chosen = next((r["piece"] for r in rows if r["cell"] == int(found.cell) and r["piece"]), None)
        if chosen is None:
            chosen = complete_piece(picks, positions, int(found.cell), network, self.setup.search, follow)
        return {"at": len(picks), "sims": sims, "cell": int(found.cell), "where": cell_name(int(found.cell)),
                "root_value": search_value(found), "visits": int(found.root_visits), "top": rows,
                "piece": chosen, "network": player.label}

    # -- the review of a finished game -------------------------------------------------------
    def review_network(self) -> tuple[object, dict]:
        player = self.analysis_player()
        network = self.evaluator(player)
        name = player.label.rpartition("@")[0] or player.label
        return network, network_identity(name, network, player.path)

    def kept_review(self, state: GameState) -> ReviewJob | None:
        """The review kept beside the record the game was loaded from, when it is of this game and network."""
        if state.loaded is None or state.loaded.get("kind") != "record" or self.analysis is None:
            return None
        _, identity = self.review_network()
        path = review_path(Path(state.loaded["path"]))
        try:
            sims = json.loads(path.read_text()).get("sims") if _regular(path) else None
        except (OSError, UnicodeDecodeError, ValueError, RecursionError, AttributeError):
            sims = None
        if not isinstance(sims, int):
            return None
        review = read_review(path, game=game_digest(state.picks, {k: v[0] for k, v in state.laid.items()}),
                             network=identity, sims=sims)
        if review is None:
            return None
        job = ReviewJob(state.id, state.version, sims, len(review["points"]), len(review["points"]), "done", review,
                        kept=str(path))
        self.review = job
        return job

    def start_review(self, state: GameState, sims) -> ReviewJob:
        if isinstance(sims, bool) or not isinstance(sims, int) or not 1 <= sims <= MAX_SIMS:
            raise PlayError(f"sims must be a number 1..{MAX_SIMS}, not {sims!r}")
        played = state.walked()
        if not played.game.over:
            raise PlayError("only a finished game is reviewed: play it to its end or load a finished one", 409)
        current = self.review
        if current is not None and current.game == state.id and current.version == state.version:
            if current.state == "running" or (current.state == "done" and current.sims == sims):
                return current
        network, identity = self.review_network()
        picks = list(state.picks)
        laid = {k: v[0] for k, v in state.laid.items()}
        job = ReviewJob(state.id, state.version, sims, len(played.turns))
        self.review = job
        record = Path(state.loaded["path"]) if state.loaded and state.loaded.get("kind") == "record" else None
        saved = Path(state.saved) if state.saved and state.saved.endswith(".npz") else None
        target = saved or record
        stale = lambda: self.review is not job or self.state is not state or state.version != job.version  # noqa

        def run() -> None:
            try:
                review = review_game(picks, laid, _Stoppable(network, stale), self.setup.search, sims,
                                     network=identity, stop=stale,
                                     progress=lambda done, total: setattr(job, "done", done))
            except (ReviewStopped, SearchStopped):
                job.state = "stopped"
                return
            except Exception as exc:  # a network that fails: the page says why
                if stale():
                    job.state = "stopped"
                    return
                job.state, job.error = "failed", f"{type(exc).__name__}: {exc}".splitlines()[0]
                return
            if target is not None:
                try:
                    job.kept = str(write_review(review_path(target), review))
                except OSError:
                    pass
            job.result, job.done, job.state = review, job.total, "done"

        self.reviewer.submit(run)
        return job

    def close(self) -> None:
        self.review = None
        self.state = GameState("closed", self.state.seats)  # a search in progress stops at its next evaluation
        self.worker.shutdown(wait=True, cancel_futures=True)
        self.reviewer.shutdown(wait=True, cancel_futures=True)


# --- routes --------------------------------------------------------------------------


def _refusal(exc: Exception) -> JSONResponse:
    return error(str(exc), getattr(exc, "status", 400))


def play_routes(table: Table, *, page: Path = STATIC / "play.html") -> list:
    """The page, its assets and the JSON API of ``table``."""

    async def body_of(request: Request) -> dict:
        return json_body(await request.body())

    def answer(state: GameState) -> JSONResponse:
        with table.lock:
            return JSONResponse(table.view(state))

    def handler(change: Callable[[GameState, dict], None]):
        async def endpoint(request: Request):
            try:
                body = await body_of(request)
                with table.lock:
                    state = table.current(body.get("game"))
                    change(state, body)
            except (PlayError, ValueError) as exc:
                return _refusal(exc)
            table.kick()
            return answer(table.state)
        return endpoint

    async def index(request: Request):
        text = page.read_text().replace("{{TOKEN}}", table_token(request))
        return HTMLResponse(text)

    async def state(request: Request):
        try:
            current = table.current(request.query_params.get("game"))
        except PlayError as exc:
            return _refusal(exc)
        table.kick()
        return answer(current)

    async def pieces(request: Request):
        return JSONResponse({"pieces": piece_catalogue(),
                             "players": {"colours": list(PLAYER_COLOURS), "names": list(PLAYER_NAMES)}})

    async def saved(request: Request):
        return JSONResponse({"folder": str(table.setup.save_dir), "files": table.saved_games()})

    def new_game(state: GameState, body: dict) -> None:
        seats = table.seats(body.get("seats", [s.name for s in state.seats]))
        table.state = table.fresh(seats, [], {}, None)

    def load(state: GameState, body: dict) -> None:
        path = table.saved_file(body.get("path"))
        picks, laid, about = load_picks(path)
        seats = table.seats(body["seats"]) if "seats" in body else state.seats
        table.state = table.fresh(seats, picks, laid, about)
        table.kept_review(table.state)

    def saving(state: GameState, body: dict) -> None:
        try:
            table.save(state)
        except (OSError, RecordError) as exc:
            raise PlayError(f"the game could not be saved: {exc}", 500) from None

    def seats_change(state: GameState, body: dict) -> None:
        state.seats = table.seats(body.get("seats"))
        state.failure = None
        state.version += 1

    def pace(state: GameState, body: dict) -> None:
        table.pace = table.check_pace(body.get("seconds"))

    async def analysis(request: Request):
        try:
            state = table.current(request.query_params.get("game"))
            with table.lock:
                picks, positions = table.position(state, request.query_params.get("at"))
            result = await asyncio.get_running_loop().run_in_executor(None, table.evaluate, picks, positions)
        except (PlayError, ValueError) as exc:
            return _refusal(exc)
        return JSONResponse(result)

    async def search(request: Request):
        try:
            body = await body_of(request)
            state = table.current(body.get("game"))
            sims = body.get("sims", table.setup.sims)
            if isinstance(sims, bool) or not isinstance(sims, int) or not 1 <= sims <= MAX_SIMS:
                raise PlayError(f"sims must be a number 1..{MAX_SIMS}, not {sims!r}")
            with table.lock:
                picks, positions = table.position(state, body.get("at"))
            if table.game_at(picks, positions).over:
                raise PlayError("the game is over there: nothing to search", 409)
            result = await asyncio.get_running_loop().run_in_executor(None, table.search, picks, positions, sims)
        except (PlayError, ValueError) as exc:
            return _refusal(exc)
        return JSONResponse(result)

    async def review(request: Request):
        try:
            if request.method == "POST":
                body = await body_of(request)
                with table.lock:
                    state = table.current(body.get("game"))
                    job = table.start_review(state, body.get("sims", table.setup.sims))
            else:
                state = table.current(request.query_params.get("game"))
                job = table.review if table.review is not None and table.review.game == state.id else None
        except (PlayError, ValueError) as exc:
            return _refusal(exc)
        return JSONResponse(job.as_dict(full=True) if job is not None else {"state": "none"})

    def table_token(request: Request) -> str:
        return request.app.state.token

    return [
        Route("/", index),
        Route("/api/state", state),
        Route("/api/pieces", pieces),
        Route("/api/saved", saved),
        Route("/api/pick", handler(lambda s, b: table.pick(s, b.get("cell"))), methods=["POST"]),
        Route("/api/place", handler(lambda s, b: table.place(s, b.get("piece"), b.get("variant"), b.get("anchor"))),
              methods=["POST"]),
        Route("/api/undo", handler(lambda s, b: table.undo(s)), methods=["POST"]),
        Route("/api/truncate", handler(lambda s, b: table.truncate(s, b.get("moves"))), methods=["POST"]),
        Route("/api/new", handler(new_game), methods=["POST"]),
        Route("/api/load", handler(load), methods=["POST"]),
        Route("/api/save", handler(saving), methods=["POST"]),
        Route("/api/seats", handler(seats_change), methods=["POST"]),
        Route("/api/pace", handler(pace), methods=["POST"]),
        Route("/api/analysis", analysis),
        Route("/api/search", search, methods=["POST"]),
        Route("/api/review", review, methods=["GET", "POST"]),
        static_mount(),
    ]
