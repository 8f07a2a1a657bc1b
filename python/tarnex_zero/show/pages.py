"""Pictures of recorded games: board SVG and PNG, a GIF of the game, an HTML replay page.

:class:`GameView` replays a record once in ``tarnex`` and keeps every position
(after 0, 1, ..., M picks): the cells, the scores, the player to move and the
pieces completed so far. ``position n`` is the board after move n (move n is
the n-th pick, counted from 1); the visit fractions shown at position n are the
search's at that position, i.e. for move n + 1 (``policies[n]`` of the record).
"""
from __future__ import annotations

import html
import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import tarnex
from tarnex import drawing

from ..base.files import write_text
from ..base.progress import ProgressLine
from ..records import GameRecord, RecordError, laid_pieces, read_record, record_files
from .pieces import walk
from .raster import gif_bytes, png_bytes, write_bytes


@dataclass(frozen=True)
class Position:
    move: int  # picks applied
    cells: bytes
    scores: tuple[int, ...]
    to_move: int | None
    pieces: tuple[drawing.LaidPiece, ...]  # completed up to this move, in order

    @property
    def last_piece(self) -> drawing.LaidPiece | None:
        return self.pieces[-1] if self.pieces else None


class GameView:
    """A replayed record: every position of the game and the pieces laid."""

    def __init__(self, record: GameRecord, name: str = "game"):
        self.record = record
        self.name = name
        self.history = np.asarray(record.history, dtype=np.int64)
        self.policies = np.asarray(record.policies, dtype=np.float32)
        try:  # a piece laid whole in the browser ends its turn where the cells alone would not
            played = walk([c for _, c in self.history.tolist()],
                          laid_pieces(record.metadata.get("laid"), len(self.history)))
        except ValueError as error:
            raise RecordError(f"{name}: {error}") from None
        self.pieces = [drawing.LaidPiece(t.player, t.piece, tuple(t.cells), t.end - 1) for t in played.turns]
        game = tarnex.Game()
        self.cells = [bytes(game.board.cells)]
        self.scores = [tuple(game.score())]
        self.to_move: list[int | None] = [game.current_player]
        for (_, cell), position in zip(self.history.tolist(), played.positions):
            game.apply(int(cell), None if position < 0 else position)
            self.cells.append(bytes(game.board.cells))
            self.scores.append(tuple(game.score()))
            self.to_move.append(game.current_player)
        # pieces_done[n]: how many pieces are complete after n picks.
        self.pieces_done = [0] * (self.moves + 1)
        for piece in self.pieces:
            for n in range(piece.pick + 1, self.moves + 1):
                self.pieces_done[n] += 1

    @classmethod
    def from_file(cls, path) -> "GameView":
        path = Path(path)
        return cls(read_record(path), name=path.stem)

    @property
    def moves(self) -> int:
        return len(self.history)

    def position(self, move: int) -> Position:
        if not 0 <= move <= self.moves:
            raise ValueError(f"move {move} is outside 0..{self.moves}")
        return Position(move, self.cells[move], self.scores[move], self.to_move[move],
                        tuple(self.pieces[: self.pieces_done[move]]))

    def policy(self, move: int) -> np.ndarray | None:
        """The visit fractions of the search at position ``move`` (for move + 1); None when there are none."""
        if not 0 <= move < self.moves:
            return None
        row = self.policies[move]
        if not np.isfinite(row).all() or row.sum() <= 0:
            return None
        return row

    def status(self, move: int) -> str:
        player = self.to_move[move]
        after = f"move {move} of {self.moves}"
        return f"{after} · game over" if player is None else f"{after} · {drawing.PLAYER_NAMES[player]} to move"

    def scene(self, move: int, *, policy: bool = False, labels: bool = False, cell_size: int = 24):
        """The picture of position ``move``; with ``policy`` the heat map of the search's visit fractions."""
        pos = self.position(move)
        row = self.policy(move) if policy else None
        if policy and row is None:
            raise ValueError(f"the record holds no visit fractions at move {move + 1}")
        status = self.status(move)
        if row is not None:
            status = f"visits for move {move + 1} · {drawing.PLAYER_NAMES[pos.to_move]} to move"
        scene = drawing.board_scene(
            pos.cells,
            last_piece=pos.last_piece.cells if pos.last_piece else None,
            picking=self.history[pos.last_piece.pick + 1 if pos.last_piece else 0:move, 1].tolist(),
            policy=row,
            labels=labels,
            scores=pos.scores,
            to_move=pos.to_move,
            status=status,
            cell_size=cell_size,
        )
        scene.title = f"{self.name}, {self.status(move)}"
        return scene

    def frame_moves(self) -> list[int]:
        """The positions of the animation: after each completed piece (the start when none was laid)."""
        return [piece.pick + 1 for piece in self.pieces] or [0]


# --- the HTML replay page ------------------------------------------------------------


def _page_data(view: GameView, layout: drawing.Layout) -> dict:
    policies = []
    for move in range(view.moves):
        row = view.policy(move)
        if row is None:
            policies.append([])
            continue
        cells = np.flatnonzero(row > 0)
        policies.append([[int(c), round(float(row[c]), 4)] for c in cells])
    pieces = []
    for piece in view.pieces:
        loops = drawing.outline_loops(piece.cells)
        d = " ".join("M" + " L".join(f"{x} {y}" for x, y in (layout.point(p) for p in loop)) + " Z"
                     for loop in loops)
        pieces.append({"player": piece.player, "piece": piece.piece, "cells": list(piece.cells),
                       "pick": piece.pick, "outline": d})
    return {
        "name": view.name,
        "moves": view.moves,
        "history": view.history.tolist(),
        "toMove": [-1 if p is None else p for p in view.to_move],
        "scores": [list(s) for s in view.scores],
        "pieces": pieces,
        "policies": policies,
        "colours": list(drawing.PLAYER_COLOURS),
        "edges": list(drawing.PLAYER_EDGES),
        "names": list(drawing.PLAYER_NAMES),
        "empty": drawing.EMPTY_COLOUR,
        "heat": drawing.HEAT_COLOUR,
        "ink": drawing.INK,
        "cell": layout.cell,
        "margin": layout.margin,
    }


_PAGE_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       color: #222; background: #fafafa; margin: 24px; }
h1 { font-size: 20px; font-weight: 600; margin: 0 0 14px; }
h1 a { color: #0072B2; font-weight: 400; font-size: 15px; margin-left: 12px; }
.layout { display: flex; gap: 28px; align-items: flex-start; flex-wrap: wrap; }
.board { background: #fff; border-radius: 6px; box-shadow: 0 1px 4px rgba(0,0,0,.12); padding: 4px; }
.panel { min-width: 260px; max-width: 320px; }
.big { font-size: 28px; font-weight: 600; font-variant-numeric: tabular-nums; }
.muted { color: #666; font-size: 13px; }
.row { display: flex; align-items: center; gap: 8px; margin: 6px 0; }
.swatch { display: inline-block; width: 16px; height: 16px; border-radius: 3px; border: 1px solid rgba(0,0,0,.25); }
table.scores { border-collapse: collapse; margin: 10px 0 14px; width: 100%; }
table.scores td { padding: 4px 6px; border-bottom: 1px solid #e6e6e6; font-variant-numeric: tabular-nums; }
table.scores td.score { text-align: right; font-weight: 600; }
table.scores tr.to-move td { background: #f0f0f0; }
input[type=range] { width: 100%; margin: 10px 0 4px; }
.controls button { font: inherit; padding: 3px 10px; margin-right: 4px; border: 1px solid #bbb;
                   background: #fff; border-radius: 4px; cursor: pointer; }
label.heat { display: flex; gap: 6px; align-items: center; margin: 10px 0; }
kbd { border: 1px solid #bbb; border-bottom-width: 2px; border-radius: 3px; padding: 0 4px; font-size: 12px; background: #fff; }
#piece-shape { vertical-align: middle; flex: none; }
#last-piece { min-height: 54px; }
"""

_PAGE_SCRIPT = r"""
"use strict";
const D = JSON.parse(document.getElementById("game-data").textContent);
const N = 20, S = D.cell, M0 = D.margin;
const rects = Array.from(document.querySelectorAll("#board rect.cell"))
  .sort((a, b) => a.dataset.cell - b.dataset.cell);
const outline = document.querySelector("#board path.last-piece");
const halo = document.querySelector("#board path.last-piece-halo");
const gridPath = document.querySelector("#board path.grid");
const innerPaths = [0, 1, 2, 3].map(p => document.querySelector('#board path.piece-squares[data-player="' + p + '"]'));
const visitLayer = document.getElementById("visit-layer");
const pickLayer = document.getElementById("pick-layer");
const slider = document.getElementById("slider");
const heatBox = document.getElementById("heat");
const SVGNS = "http://www.w3.org/2000/svg";
let current = D.moves;

// piecesDone[n]: pieces complete after n picks.
const piecesDone = new Array(D.moves + 1).fill(0);
for (const p of D.pieces) for (let n = p.pick + 1; n <= D.moves; n++) piecesDone[n]++;
const pieceStops = [0].concat(D.pieces.map(p => p.pick + 1));

function hex(c) { return [1, 3, 5].map(i => parseInt(c.slice(i, i + 2), 16)); }
function mix(a, b, t) {
  t = Math.min(Math.max(t, 0), 1);
  const x = hex(a), y = hex(b);
  return "#" + x.map((v, i) => Math.round(v + (y[i] - v) * t).toString(16).padStart(2, "0")).join("").toUpperCase();
}
function heatShade(f, largest) {
  if (largest <= 0 || f <= 0) return D.empty;
  return mix(D.empty, D.heat, 0.12 + 0.88 * Math.pow(f / largest, 0.6));
}
function textOn(fill) {
  const [r, g, b] = hex(fill);
  return 0.299 * r + 0.587 * g + 0.114 * b > 150 ? D.ink : "#FFFFFF";
}
function point(c, r) { return (M0 + c * S) + " " + (M0 + r * S); }

function show(n) {
  n = Math.max(0, Math.min(D.moves, n));
  current = n;
  const owner = new Array(N * N).fill(-1);
  for (let i = 0; i < n; i++) owner[D.history[i][1]] = D.history[i][0];
  const heat = heatBox.checked && n < D.moves ? D.policies[n] : [];
  const shade = new Map();
  let largest = 0;
  for (const [cell, f] of heat) if (owner[cell] < 0) largest = Math.max(largest, f);
  for (const [cell, f] of heat) if (owner[cell] < 0 && f > 0) shade.set(cell, [heatShade(f, largest), f]);
  rects.forEach((rect, cell) => {
    const p = owner[cell];
    if (p >= 0) {
      rect.setAttribute("fill", D.colours[p]);
      rect.dataset.player = p;
    } else {
      rect.setAttribute("fill", shade.has(cell) ? shade.get(cell)[0] : D.empty);
      delete rect.dataset.player;
    }
  });
  // One block per piece: a fine line of the owner's darker hue between its squares, a white gap elsewhere.
  const done = D.pieces.slice(0, piecesDone[n]);
  let gaps = "";
  const inner = ["", "", "", ""];
  for (let cell = 0; cell < N * N; cell++) {
    const r = Math.floor(cell / N), c = cell % N, here = owner[cell];
    const sides = [];
    if (c + 1 < N) sides.push([cell + 1, point(c + 1, r), point(c + 1, r + 1)]);
    if (r + 1 < N) sides.push([cell + N, point(c, r + 1), point(c + 1, r + 1)]);
    for (const [other, a, b] of sides) {
      const seg = "M" + a + " L" + b + " ";
      if (here >= 0 && owner[other] === here) inner[here] += seg; else gaps += seg;
    }
  }
  gridPath.setAttribute("d", gaps || "M0 0");
  innerPaths.forEach((path, p) => path.setAttribute("d", inner[p] || "M0 0"));
  const last = done.length ? done[done.length - 1] : null;
  outline.setAttribute("d", last ? last.outline : "M0 0");
  halo.setAttribute("d", last ? last.outline : "M0 0");
  outline.dataset.cells = last ? last.cells.slice().sort((a, b) => a - b).join(" ") : "";
  outline.style.display = halo.style.display = last ? "" : "none";
  // The cells picked in the turn in progress.
  pickLayer.replaceChildren();
  const mark = Math.max(4, Math.round(S * 0.3));
  for (let i = last ? last.pick + 1 : 0; i < n; i++) {
    const [p, cell] = D.history[i];
    const q = document.createElementNS(SVGNS, "rect");
    q.setAttribute("x", M0 + (cell % N) * S + (S - mark) / 2);
    q.setAttribute("y", M0 + Math.floor(cell / N) * S + (S - mark) / 2);
    q.setAttribute("width", mark); q.setAttribute("height", mark);
    q.setAttribute("fill", textOn(D.colours[p]));
    q.setAttribute("class", "picking");
    q.dataset.cell = cell;
    pickLayer.appendChild(q);
  }
  // Visit percentages.
  visitLayer.replaceChildren();
  for (const [cell, [fill, f]] of shade) {
    if (f < 0.01) continue;
    const t = document.createElementNS(SVGNS, "text");
    const r = Math.floor(cell / N), c = cell % N;
    t.setAttribute("x", M0 + c * S + S / 2);
    t.setAttribute("y", M0 + r * S + S / 2);
    t.setAttribute("font-size", (S * 0.42).toFixed(2));
    t.setAttribute("text-anchor", "middle");
    t.setAttribute("dominant-baseline", "central");
    t.setAttribute("fill", textOn(fill));
    t.setAttribute("class", "visits");
    t.textContent = Math.round(f * 100);
    visitLayer.appendChild(t);
  }
  // The panel.
  slider.value = n;
  document.getElementById("move").textContent = n;
  const tm = D.toMove[n];
  const toMove = document.getElementById("to-move");
  toMove.dataset.player = tm;
  document.getElementById("to-move-swatch").style.background = tm >= 0 ? D.colours[tm] : "transparent";
  document.getElementById("to-move-name").textContent = tm >= 0 ? D.names[tm] : "game over";
  for (let p = 0; p < 4; p++) {
    document.getElementById("score-" + p).textContent = D.scores[n][p];
    document.getElementById("score-row-" + p).classList.toggle("to-move", p === tm);
  }
  const lp = document.getElementById("last-piece");
  if (last) {
    lp.dataset.piece = last.piece;
    lp.dataset.player = last.player;
    document.getElementById("last-piece-text").textContent =
      D.names[last.player] + ", " + last.cells.length +
      (last.cells.length === 1 ? " square" : " squares") + ", move " + (last.pick + 1);
    lp.title = "catalogue piece " + last.piece;
    drawShape(last.cells, D.colours[last.player]);
  } else {
    delete lp.dataset.piece;
    delete lp.dataset.player;
    document.getElementById("last-piece-text").textContent = "none yet";
    drawShape([], "#fff");
  }
  const note = document.getElementById("heat-note");
  note.textContent = heatBox.checked
    ? (n < D.moves && heat.length ? "visit fractions of the search for move " + (n + 1) + " (percent)"
                                  : "no visit fractions at this position")
    : "";
}

function drawShape(cells, colour) {
  // The piece as laid, cut out of the board.
  const svg = document.getElementById("piece-shape");
  svg.replaceChildren();
  const u = 10;
  const rs = cells.map(c => Math.floor(c / N)), cs = cells.map(c => c % N);
  const r0 = Math.min(...rs), c0 = Math.min(...cs);
  const rows = cells.length ? Math.max(...rs) - r0 + 1 : 1, cols = cells.length ? Math.max(...cs) - c0 + 1 : 1;
  svg.setAttribute("width", cols * u + 2);
  svg.setAttribute("height", rows * u + 2);
  cells.forEach((c, i) => {
    const q = document.createElementNS(SVGNS, "rect");
    q.setAttribute("x", 1 + (cs[i] - c0) * u); q.setAttribute("y", 1 + (rs[i] - r0) * u);
    q.setAttribute("width", u - 1); q.setAttribute("height", u - 1);
    q.setAttribute("fill", colour); q.setAttribute("stroke", "rgba(0,0,0,.35)");
    svg.appendChild(q);
  });
}

function step(delta) { show(current + delta); }
function pieceStep(delta) {
  if (delta > 0) { const next = pieceStops.find(s => s > current); show(next === undefined ? D.moves : next); }
  else { const prev = pieceStops.filter(s => s < current).pop(); show(prev === undefined ? 0 : prev); }
}

slider.addEventListener("input", () => show(parseInt(slider.value, 10)));
heatBox.addEventListener("change", () => show(current));
document.getElementById("first").addEventListener("click", () => show(0));
document.getElementById("prev-piece").addEventListener("click", () => pieceStep(-1));
document.getElementById("prev").addEventListener("click", () => step(-1));
document.getElementById("next").addEventListener("click", () => step(1));
document.getElementById("next-piece").addEventListener("click", () => pieceStep(1));
document.getElementById("last").addEventListener("click", () => show(D.moves));
document.addEventListener("keydown", (e) => {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const keys = {
    ArrowLeft: () => (e.shiftKey ? pieceStep(-1) : step(-1)),
    ArrowRight: () => (e.shiftKey ? pieceStep(1) : step(1)),
    ArrowDown: () => pieceStep(-1),
    ArrowUp: () => pieceStep(1),
    PageDown: () => pieceStep(-1),
    PageUp: () => pieceStep(1),
    Home: () => show(0),
    End: () => show(D.moves),
    h: () => { heatBox.checked = !heatBox.checked; show(current); },
  };
  const action = keys[e.key];
  if (action) { e.preventDefault(); action(); }
});
const start = parseInt(new URLSearchParams(location.search).get("move") || "", 10);
show(Number.isFinite(start) ? start : D.start);
"""


def _json_for_script(data) -> str:
    # Inside <script type="application/json"> only "</" could end the element early.
    return json.dumps(data, separators=(",", ":")).replace("</", "<\\/")


def page_html(view: GameView, *, index_link: str | None = None, start: int | None = None) -> str:
    """One self-contained page that replays the game (no network, no server), opening on move ``start``
    (default the end; a ``?move=N`` in the page's address overrides it)."""
    layout = drawing.Layout(cell=24, margin=max(10, 24 * 3 // 5))
    # The page draws the board without the footer; its panel shows the scores.
    board = drawing.board_scene(view.cells[view.moves], cell_size=layout.cell)
    # The script redraws the line work of each position: placeholders it fills in.
    board.items = [item for item in board.items if not isinstance(item, drawing.Lines)]
    for player in range(drawing.PLAYERS):
        board.items.append(drawing.Lines((), (), drawing.PLAYER_EDGES[player], 1.0,
                                         attrs=(("class", "piece-squares"), ("data-player", str(player)))))
    board.items.append(drawing.Lines((), (), drawing.GRID_COLOUR, 2.0, attrs=(("class", "grid"),)))
    board.items.append(drawing.Lines((), (), drawing.OUTLINE_HALO, max(4.0, layout.cell / 5),
                                     attrs=(("class", "last-piece-halo"),)))
    board.items.append(drawing.Lines((), (), drawing.OUTLINE_COLOUR, max(2.0, layout.cell / 10),
                                     attrs=(("class", "last-piece"),)))
    svg = drawing.to_svg(board).replace("<svg ", '<svg id="board" ', 1)
    svg = svg.replace("</svg>", '<g id="pick-layer"></g>\n<g id="visit-layer" font-family="inherit"></g>\n</svg>')
    svg = svg.replace('d=""', 'd="M0 0"')
    title = html.escape(f"{view.name}: {view.moves} moves")
    rows = "\n".join(
        f'<tr id="score-row-{p}"><td><span class="swatch" style="background:{c}"></span></td>'
        f"<td>{drawing.PLAYER_NAMES[p]} (player {p})</td>"
        f'<td class="score" id="score-{p}"></td></tr>'
        for p, c in enumerate(drawing.PLAYER_COLOURS)
    )
    back = f'<a href="{html.escape(index_link, quote=True)}">all games</a>' if index_link else ""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<link rel="icon" href="data:,">
<style>{_PAGE_STYLE}</style>
</head>
<body>
<h1>{title}{back}</h1>
<div class="layout">
<div class="board">
{svg}</div>
<div class="panel">
<div class="muted">after move</div>
<div class="big"><span id="move"></span> <span class="muted">of {view.moves}</span></div>
<input type="range" id="slider" min="0" max="{view.moves}" step="1" value="{view.moves}" aria-label="move">
<div class="controls">
<button id="first" title="start (Home)">|&#x25C0;</button><button id="prev-piece" title="previous piece (Shift+&#x2190;)">&#x25C0;&#x25C0;</button><button id="prev" title="previous move (&#x2190;)">&#x25C0;</button><button id="next" title="next move (&#x2192;)">&#x25B6;</button><button id="next-piece" title="next piece (Shift+&#x2192;)">&#x25B6;&#x25B6;</button><button id="last" title="end (End)">&#x25B6;|</button>
</div>
<div class="row" id="to-move"><span class="swatch" id="to-move-swatch"></span><span><span id="to-move-name"></span><span class="muted"> to move</span></span></div>
<div class="muted" style="margin-top:12px">piece just laid</div>
<div class="row" id="last-piece"><svg id="piece-shape" width="1" height="1"></svg><span id="last-piece-text"></span></div>
<table class="scores">
{rows}
</table>
<label class="heat"><input type="checkbox" id="heat"> <span>heat map: the search's visit fractions <kbd>h</kbd></span></label>
<div class="muted" id="heat-note"></div>
<p class="muted">The last piece laid is outlined; a small square marks the cells picked so far in a turn in progress.</p>
<p class="muted"><kbd>&#x2190;</kbd> <kbd>&#x2192;</kbd> one move (one cell), <kbd>Shift</kbd>+<kbd>&#x2190;</kbd>/<kbd>&#x2192;</kbd> or <kbd>&#x2191;</kbd> <kbd>&#x2193;</kbd> one piece, <kbd>Home</kbd> <kbd>End</kbd> start and end.</p>
</div>
</div>
<script type="application/json" id="game-data">{_json_for_script({**_page_data(view, layout), "start": view.moves if start is None else start})}</script>
<script>{_PAGE_SCRIPT}</script>
</body>
</html>
"""


def index_html(rows: list[dict], title: str) -> str:
    """The page of a run: one row per game with its length and scores, linking to the game pages."""
    wins = [0.0] * 4
    for row in rows:
        for p, v in enumerate(row["payoff"]):
            wins[p] += v
    head = "".join(
        f'<th><span class="swatch" style="background:{c}"></span> {drawing.PLAYER_NAMES[p]}</th>'
        for p, c in enumerate(drawing.PLAYER_COLOURS)
    )
    body = []
    for row in rows:
        best = max(row["scores"])
        cells = "".join(
            f'<td class="score{" win" if s == best else ""}">{s}</td>' for s in row["scores"]
        )
        body.append(
            f'<tr><td><a href="{html.escape(row["href"], quote=True)}">{html.escape(row["name"])}</a></td>'
            f'<td class="num">{row["moves"]}</td><td class="num">{row["pieces"]}</td>{cells}</tr>'
        )
    lengths = [row["moves"] for row in rows]
    mean = f"{sum(lengths) / len(lengths):.1f}" if lengths else "-"
    win_cells = "".join(f'<td class="score">{w:g}</td>' for w in wins)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<link rel="icon" href="data:,">
<style>
body {{ font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       color: #222; background: #fafafa; margin: 24px; }}
h1 {{ font-size: 20px; font-weight: 600; }}
table {{ border-collapse: collapse; background: #fff; box-shadow: 0 1px 4px rgba(0,0,0,.12); }}
th, td {{ padding: 6px 12px; border-bottom: 1px solid #e6e6e6; text-align: left; }}
th {{ font-weight: 600; background: #f3f3f3; }}
td.num, td.score {{ text-align: right; font-variant-numeric: tabular-nums; }}
td.win {{ font-weight: 700; background: #f0f0f0; }}
tfoot td {{ font-weight: 600; border-top: 2px solid #ccc; }}
.swatch {{ display: inline-block; width: 12px; height: 12px; border-radius: 2px; border: 1px solid rgba(0,0,0,.25); vertical-align: -1px; }}
.muted {{ color: #666; font-size: 13px; }}
a {{ color: #0072B2; }}
</style>
</head>
<body>
<h1>{html.escape(title)}</h1>
<p class="muted">{len(rows)} games, mean length {mean} moves (one move = one cell). Scores: squares laid minus 89, plus the bonus for laying every piece; the best score of each game in bold.</p>
<table>
<thead><tr><th>game</th><th>moves</th><th>pieces</th>{head}</tr></thead>
<tbody>
{chr(10).join(body)}
</tbody>
<tfoot><tr><td>wins</td><td></td><td></td>{win_cells}</tr></tfoot>
</table>
</body>
</html>
"""


# --- writing files -------------------------------------------------------------------


def write_game_pictures(view: GameView, *, move: int | None = None, policy: bool = False, labels: bool = False,
                        svg: Path | None = None, png: Path | None = None, gif: Path | None = None,
                        html_path: Path | None = None) -> list[Path]:
    """Writes the pictures asked for; returns the paths written."""
    written = []
    if move is None:
        move = view.moves
    if not 0 <= move <= view.moves:
        raise ValueError(f"--move {move}: the game has moves 1..{view.moves} (0 is the start)")
    if policy and move == 0:
        raise ValueError("--policy shows the position before move N, so N must be at least 1")
    shown = move - 1 if policy else move
    if svg is not None or png is not None:
        scene = view.scene(shown, policy=policy, labels=labels)
        if svg is not None:
            write_text(svg, drawing.to_svg(scene))
            written.append(svg)
        if png is not None:
            write_bytes(png, png_bytes(scene))
            written.append(png)
    if gif is not None:
        scenes = [view.scene(n, labels=labels) for n in view.frame_moves()]
        write_bytes(gif, gif_bytes(scenes))
        written.append(gif)
    if html_path is not None:
        write_text(html_path, page_html(view, start=None if move == view.moves else shown))
        written.append(html_path)
    return written


def write_run_index(folder: Path, index_path: Path, *, stream=None) -> tuple[list[Path], list[str]]:
    """Writes a page per readable record of ``folder`` beside ``index_path`` and the index page.

    Returns the paths written and one line per record that could not be read.
    """

    index_path = Path(index_path)
    files = list(record_files(Path(folder)))
    rows, written, problems = [], [], []
    progress = ProgressLine(stream, lines=False, clear=True)  # on a terminal only, wiped at the end
    try:
        for number, (_, path) in enumerate(files, start=1):
            progress.draw(f"game pages {number}/{len(files)}")
            try:
                view = GameView.from_file(path)
            except RecordError as error:
                problems.append(str(error))
                continue
            page = index_path.parent / f"{path.stem}.html"
            write_text(page, page_html(view, index_link=index_path.name))
            written.append(page)
            rows.append({"name": path.stem, "href": page.name, "moves": view.moves, "pieces": len(view.pieces),
                         "scores": [int(s) for s in view.record.scores],
                         "payoff": [float(v) for v in view.record.payoff]})
    finally:
        progress.close()
    write_text(index_path, index_html(rows, f"self-play games in {Path(folder).resolve().name}"))
    written.append(index_path)
    return written, problems
