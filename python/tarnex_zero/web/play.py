"""A person's game against the arena's players in the browser, with the network's view of any position.

The server holds one game at a time (a new game gets a new id; a request naming another id is
refused). A seat is taken by the person (``person``) or by a player as the arena names it
(``greedy``, ``random``, ``uniform@S``, a checkpoint ``FILE@S``): the computer seats move by
themselves, one pick at a time, each pick a search of the self-play games from the position on
the board (``play.native.search_position``) or a search-free player's pick, on a worker thread
so the server keeps answering while they think. The person lays a whole piece (the server picks
its cells one by one through the engine, the last one naming the piece) or picks single cells.

Positions are the cells picked from the start, in order; every change is checked by replaying
them in the engine, and a refused request leaves the game as it was. A finished game is saved
as a record of the training format (``records.write_record``: ``show``, ``train`` and the arena
read it); an unfinished one as a position file (JSON: ``{"picks": [[player, cell], ...]}``);
both load again, and a loaded record can be stepped through move by move.

Analysis of the position after any number of picks: the network's policy over the legal cells
(a softmax of its logits there), its value for each player, and on request a search of N
simulations with the visits, priors and mean values of its top cells; a hint is that search for
the person's move.
"""
from __future__ import annotations

import asyncio
import json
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

from ..arena.games import PlayerUnusable, make_player_evaluator
from ..arena.players import ArenaPlayer, PlayerError, parse_player
from ..arena.settings import ARENA_SEARCH
from ..base.files import atomic_write
from ..base.optional import MissingDependency
from ..inference.cache import make_cache
from ..networks.features import FORMAT_PLANES, check_requests, input_floats, input_format_of, request_after
from ..networks import UniformEvaluator
from ..play import native
from ..play.settings import SearchSettings
from ..records import RecordError, read_record, record_files, write_record
from .server import STATIC, error, json_body, static_mount

__all__ = ["PERSON", "PlaySetup", "PlayError", "GameState", "Table", "play_routes", "load_picks", "PLAY_SIMS", "CachedNetwork"]

PERSON = "person"
CELLS = 400
# Simulations per move of a searching computer seat without its own @S.
PLAY_SIMS = 64
PIECES = tarnex.pieces()
# A network here evaluates one position at a time: a batch of one gains nothing from more threads,
# and on a busy machine their spinning made each evaluation many times slower (bench/bench_play.py).
NETWORK_THREADS = 1
# The evaluation cache of each network of the table: a turn's searches share most of their positions.
PLAY_CACHE_MB = 64


class PlayError(ValueError):
    """A request that cannot be done; ``status`` is its HTTP status, the text one line."""

    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class PlaySetup:
    """What the command is asked for: the four seats (``person`` or a player), the search of the
    computer seats and of the analysis, the analysis network, where games are saved, and a game
    to start from."""

    seats: tuple[str, str, str, str] = (PERSON, "greedy", "greedy", "greedy")
    sims: int = PLAY_SIMS
    analysis: str = "uniform"
    save_dir: Path = Path("played")
    load: Path | None = None
    search: SearchSettings = ARENA_SEARCH
    seed: int | None = None


# --- positions -------------------------------------------------------------------


def replay_picks(picks) -> tarnex.Game:
    """The game after ``picks`` (cells, or (player, cell) pairs); PlayError naming the first bad one."""
    try:
        return tarnex.Game.from_picks(picks)
    except (ValueError, TypeError) as exc:
        raise PlayError(f"the position cannot be reached: {exc}") from None


def load_picks(path: Path) -> tuple[list[int], dict]:
    """The cells of a record (``.npz``) or a position file (``.json``), and what it says of its game."""
    path = Path(path)
    if not path.is_file():
        raise PlayError(f"{path}: no such file")
    if path.suffix == ".npz":
        try:
            record = read_record(path)
        except RecordError as exc:
            raise PlayError(str(exc)) from None
        pairs = [(int(p), int(c)) for p, c in record.history]
        about = {"kind": "record", "metadata": record.metadata}
    else:
        try:
            data = json.loads(path.read_text())
            pairs = [(int(p), int(c)) for p, c in data["picks"]]
        except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError) as exc:
            raise PlayError(f"{path}: not a position file ({{\"picks\": [[player, cell], ...]}}): {exc}") from None
        about = {"kind": "position", "seats": data.get("seats")}
    replay_picks(pairs)
    return [c for _, c in pairs], about


def turn_starts(picks: list[int]) -> list[bool]:
    """For every position 0..len(picks): whether a turn starts there (no cell picked in it yet)."""
    game = tarnex.Game()
    starts = [True]
    left = sum(len(game.board.pieces(p)) for p in range(4))
    for cell in picks:
        game.apply(cell)
        now = sum(len(game.board.pieces(p)) for p in range(4))
        starts.append(now < left)
        left = now
    return starts


def movers(picks: list[int]) -> list[int | None]:
    """The player to move at every position 0..len(picks) (None once the game is over)."""
    game = tarnex.Game()
    out = [game.current_player]
    for cell in picks:
        game.apply(cell)
        out.append(game.current_player)
    return out


def piece_catalogue() -> list[dict]:
    """Every piece with its orientations: for turn r (quarter turns clockwise) and flip f, the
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
        out.append({"id": piece.id, "size": piece.size, "variants": variants, "orient": orient})
    return out


class CachedNetwork:
    """A network whose replies go through an evaluation cache of its own (``inference.cache``): the
    searches of one turn, of the next picks and of the hints meet the same positions again."""

    def __init__(self, evaluator, cache_mb: float = PLAY_CACHE_MB):
        self.evaluator = evaluator
        self.input_format = input_format_of(evaluator)
        self.cache = make_cache(cache_mb, input_floats(self.input_format))

    def evaluate(self, planes, player=None):
        planes = check_requests(planes, self.input_format)
        plan = self.cache.plan(planes)
        need = np.asarray(plan.need)
        if len(need):
            if player is None:
                logits, values = self.evaluator.evaluate(planes[need])
            else:
                logits, values = self.evaluator.evaluate(planes[need], np.asarray(player)[need])
        else:
            logits, values = np.zeros((0, CELLS)), np.zeros((0, 4))
        return plan.complete(np.ascontiguousarray(logits, dtype=np.float32).reshape(-1, CELLS),
                             np.ascontiguousarray(values, dtype=np.float32).reshape(-1, 4))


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
    """One game: its id, seats, the cells picked and each pick's visit fractions (None: not searched)."""

    id: str
    seats: list[Seat]
    picks: list[int] = field(default_factory=list)
    policies: list[np.ndarray | None] = field(default_factory=list)
    version: int = 0  # bumped by every change, so a computer move of an older position is dropped
    loaded: dict | None = None  # the record or position the game started from
    loaded_picks: list[int] = field(default_factory=list)
    saved: str | None = None
    failure: str | None = None  # why the computer could not move

    def game(self) -> tarnex.Game:
        return tarnex.Game.from_picks(self.picks)


class Table:
    """The server's game, the players' networks and the worker thread of the computer seats."""

    def __init__(self, setup: PlaySetup, *, threads: int | None = NETWORK_THREADS):
        self.setup = setup
        self.threads = threads
        self.lock = threading.RLock()
        self.worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="play-search")
        self.networks: dict[str, object] = {}
        self.thinking = False
        self.task: asyncio.Task | None = None
        self.seed = np.random.SeedSequence(setup.seed)
        self.analysis = self.player(setup.analysis) if setup.analysis != PERSON else None
        if self.analysis is not None and not self.analysis.searches:
            raise PlayError(f"the analysis needs a network, and {setup.analysis} has none")
        seats = self.seats(setup.seats)
        picks, about = load_picks(setup.load) if setup.load else ([], None)
        self.state = self.fresh(seats, picks, about)

    # -- players -------------------------------------------------------------------
    def player(self, text: str) -> ArenaPlayer:
        try:
            player = parse_player(text, self.setup.sims)
        except PlayerError as exc:
            raise PlayError(str(exc)) from None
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

    def fresh(self, seats: list[Seat], picks: list[int], about: dict | None) -> GameState:
        return GameState(uuid.uuid4().hex[:12], seats, list(picks), [None] * len(picks), loaded=about,
                         loaded_picks=list(picks))

    def next_seed(self) -> int:
        return int(self.seed.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])

    # -- what the page sees ----------------------------------------------------------
    def view(self, state: GameState) -> dict:
        game = state.game()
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
        starts = turn_starts(state.picks)
        who = movers(state.picks)
        return {
            "game": state.id,
            "version": state.version,
            "seats": [{"name": s.label, "person": s.person} for s in state.seats],
            "history": [list(pair) for pair in game.history],
            "to_move": player,
            "person_to_move": person,
            "legal": game.legal_tiles() if person else [],
            "placements": placements,
            "turn_picks": self.turn_picks(state.picks, starts),
            "pieces_left": [game.board.pieces(p) for p in range(4)],
            "scores": game.score(),
            "payoff": game.payoff() if game.over else None,
            "over": game.over,
            "thinking": self.thinking and not game.over and not person,
            "can_undo": any(starts[j] and who[j] is not None and state.seats[who[j]].person
                            for j in range(len(state.picks))),
            "loaded": state.loaded is not None,
            "loaded_moves": len(state.loaded_picks),
            "saved": state.saved,
            "failure": state.failure,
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
        self.apply(state, [cell], [None])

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
        done = set(self.turn_picks(state.picks, turn_starts(state.picks)))
        cells = [c for c in self.cells_of(piece, variant, anchor) if c not in done]
        self.apply(state, cells, [None] * len(cells), piece=index)

    @staticmethod
    def cells_of(piece: int, variant: int, anchor: int) -> list[int]:
        if not 0 <= piece < len(PIECES) or not 0 <= variant < len(PIECES[piece].variants):
            raise PlayError(f"piece {piece} has no orientation {variant}")
        return [anchor + s for s in PIECES[piece].variants[variant].squares]

    def first_cell(self, piece: int, variant: int, anchor: int) -> int:
        return self.cells_of(piece, variant, anchor)[0]

    def apply(self, state: GameState, cells: list[int], policies: list, piece: int | None = None) -> None:
        """Picks the cells through the engine, the last one ending the turn with ``piece`` (a position in
        the mover's pieces) when given; all or nothing (ValueError from the engine leaves the game as it was)."""
        game = state.game()
        for k, cell in enumerate(cells):
            game.apply(cell, piece if k == len(cells) - 1 else None)
        state.picks.extend(cells)
        state.policies.extend(policies)
        state.version += 1
        state.saved = None

    def undo(self, state: GameState) -> None:
        starts, who = turn_starts(state.picks), movers(state.picks)
        targets = [j for j in range(len(state.picks)) if starts[j] and who[j] is not None and state.seats[who[j]].person]
        if not targets:
            raise PlayError("there is no move of yours to take back", 409)
        del state.picks[targets[-1]:]
        del state.policies[targets[-1]:]
        state.version += 1
        state.saved = None
        state.failure = None

    def truncate(self, state: GameState, moves) -> None:
        if isinstance(moves, bool) or not isinstance(moves, int) or not 0 <= moves <= len(state.picks):
            raise PlayError(f"moves must be 0..{len(state.picks)}, not {moves!r}")
        del state.picks[moves:]
        del state.policies[moves:]
        state.version += 1
        state.saved = None
        state.failure = None

    def save(self, state: GameState) -> str:
        game = state.game()
        folder = Path(self.setup.save_dir)
        folder.mkdir(parents=True, exist_ok=True)
        meta = {"source": "play", "seats": [s.label for s in state.seats], "search": self.setup.search.as_dict()}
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
                handle.write(json.dumps({"picks": [list(p) for p in game.history], "seats": meta["seats"]}).encode())
        state.saved = str(path)
        return str(path)

    # -- the computer seats --------------------------------------------------------------
    def computer_move(self, state: GameState) -> tuple[int, np.ndarray | None] | None:
        """The next pick of the computer seat to move (on the worker thread), or None."""
        with self.lock:
            picks, version = list(state.picks), state.version
            game = tarnex.Game.from_picks(picks)
            if game.over or state.seats[game.current_player].person or state is not self.state:
                return None
            player = state.seats[game.current_player].player
            seed = self.next_seed()
        if not player.searches:
            return version, native.search_free_cell(player.kind, picks, seed), None
        found = native.search_position(picks, replace(self.setup.search, sims_per_move=player.sims),
                                       self.evaluator(player), seed=seed)
        policy = np.zeros(CELLS, dtype=np.float32)
        total = max(int(found.visits.sum()), 1)
        policy[found.cells] = found.visits / total
        return version, found.cell, policy

    async def play_computers(self) -> None:
        """Plays the computer seats' picks until a person is to move or the game is over."""
        loop = asyncio.get_running_loop()
        try:
            while True:
                state = self.state
                self.thinking = True
                try:
                    move = await loop.run_in_executor(self.worker, self.computer_move, state)
                except Exception as exc:  # a network that fails: the game waits, the page says why
                    with self.lock:
                        state.failure = f"the computer could not move: {type(exc).__name__}: {exc}".splitlines()[0]
                    return
                if move is None:
                    return
                version, cell, policy = move
                with self.lock:
                    if state is self.state and state.version == version:
                        self.apply(state, [cell], [policy])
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

    def position(self, state: GameState, at) -> list[int]:
        if at is None:
            return list(state.picks)
        try:
            at = int(at)
        except (TypeError, ValueError):
            raise PlayError(f"at must be a number of moves, not {at!r}") from None
        if not 0 <= at <= len(state.picks):
            raise PlayError(f"at must be 0..{len(state.picks)}, not {at}")
        return list(state.picks[:at])

    def evaluate(self, picks: list[int]) -> dict:
        """The analysis network's policy over the legal cells and value per player (worker thread)."""
        game = tarnex.Game.from_picks(picks)
        if game.over:
            return {"at": len(picks), "over": True, "policy": {}, "values": None, "to_move": None}
        player = game.current_player
        evaluator = self.evaluator(self.analysis_player())
        if input_format_of(evaluator) == FORMAT_PLANES:
            logits, values = evaluator.evaluate(np.asarray(game.planes(), dtype=np.float32).reshape(1, 5, 20, 20))
        else:
            logits, values = evaluator.evaluate(request_after(picks, input_format_of(evaluator)), np.asarray([player]))
        logits = np.asarray(logits, dtype=np.float64).reshape(-1)
        values = np.asarray(values, dtype=np.float64).reshape(-1)
        legal = game.legal_tiles()
        chosen = logits[legal]
        weights = np.exp(chosen - chosen.max())
        weights /= weights.sum()
        by_player = [float(values[(q + player) % 4]) for q in range(4)]
        return {"at": len(picks), "over": False, "to_move": player,
                "policy": {str(c): float(w) for c, w in zip(legal, weights)}, "values": by_player}

    def search(self, picks: list[int], sims: int, top: int = 8) -> dict:
        """A search of ``sims`` simulations without root noise (worker thread)."""
        player = self.analysis_player()
        found = native.search_position(picks, replace(self.setup.search, sims_per_move=sims, sample_moves=0),
                                       self.evaluator(player), noise=False, seed=self.next_seed())
        order = np.argsort(-found.visits, kind="stable")[:top]
        rows = [{"cell": int(found.cells[i]), "visits": int(found.visits[i]), "prior": float(found.priors[i]),
                 "value": None if np.isnan(found.q_values[i]) else float(found.q_values[i])} for i in order]
        return {"at": len(picks), "sims": sims, "cell": int(found.cell), "root_value": float(found.value),
                "visits": int(found.root_visits), "top": rows, "network": player.label}

    def close(self) -> None:
        self.worker.shutdown(wait=True, cancel_futures=True)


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
        return JSONResponse({"pieces": piece_catalogue()})

    def new_game(state: GameState, body: dict) -> None:
        seats = table.seats(body.get("seats", [s.name for s in state.seats]))
        table.state = table.fresh(seats, [], None)

    def load(state: GameState, body: dict) -> None:
        path = body.get("path")
        if not isinstance(path, str) or not path:
            raise PlayError("load needs the path of a record (.npz) or a position file (.json)")
        picks, about = load_picks(Path(path))
        seats = table.seats(body["seats"]) if "seats" in body else state.seats
        table.state = table.fresh(seats, picks, about)

    def saving(state: GameState, body: dict) -> None:
        try:
            table.save(state)
        except (OSError, RecordError) as exc:
            raise PlayError(f"the game could not be saved: {exc}", 500) from None

    def seats_change(state: GameState, body: dict) -> None:
        state.seats = table.seats(body.get("seats"))
        state.failure = None
        state.version += 1

    async def analysis(request: Request):
        try:
            state = table.current(request.query_params.get("game"))
            with table.lock:
                picks = table.position(state, request.query_params.get("at"))
            result = await asyncio.get_running_loop().run_in_executor(None, table.evaluate, picks)
        except (PlayError, ValueError) as exc:
            return _refusal(exc)
        return JSONResponse(result)

    async def search(request: Request):
        try:
            body = await body_of(request)
            state = table.current(body.get("game"))
            sims = body.get("sims", table.setup.sims)
            if isinstance(sims, bool) or not isinstance(sims, int) or not 1 <= sims <= 100_000:
                raise PlayError(f"sims must be a number 1..100000, not {sims!r}")
            with table.lock:
                picks = table.position(state, body.get("at"))
            if tarnex.Game.from_picks(picks).over:
                raise PlayError("the game is over there: nothing to search", 409)
            result = await asyncio.get_running_loop().run_in_executor(None, table.search, picks, sims)
        except (PlayError, ValueError) as exc:
            return _refusal(exc)
        return JSONResponse(result)

    def table_token(request: Request) -> str:
        return request.app.state.token

    return [
        Route("/", index),
        Route("/api/state", state),
        Route("/api/pieces", pieces),
        Route("/api/pick", handler(lambda s, b: table.pick(s, b.get("cell"))), methods=["POST"]),
        Route("/api/place", handler(lambda s, b: table.place(s, b.get("piece"), b.get("variant"), b.get("anchor"))),
              methods=["POST"]),
        Route("/api/undo", handler(lambda s, b: table.undo(s)), methods=["POST"]),
        Route("/api/truncate", handler(lambda s, b: table.truncate(s, b.get("moves"))), methods=["POST"]),
        Route("/api/new", handler(new_game), methods=["POST"]),
        Route("/api/load", handler(load), methods=["POST"]),
        Route("/api/save", handler(saving), methods=["POST"]),
        Route("/api/seats", handler(seats_change), methods=["POST"]),
        Route("/api/analysis", analysis),
        Route("/api/search", search, methods=["POST"]),
        static_mount(),
    ]
