// The play page: the board, the person's tray, the computer seats' progress and the analysis.
// Every request carries the page's token (from its own address) in the X-Token header.
"use strict";
(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const N = 20, CELLS = 400;
  const $ = (id) => document.getElementById(id);
  let pieces = [];          // the catalogue: {id, size, variants: [[[r, c], ...]], orient: [8 variant indices]}
  let state = null;         // the server's view of the game
  let selected = null;      // the piece id in hand
  let turn = 0, flipped = 0;
  let pointer = null;       // the cell under the pointer
  let preview = null;       // {anchor, cells, fits}
  let view = null;          // the position shown: null for the position now, else a number of moves
  let hint = null, heat = null, polling = null;
  const cells = [];

  async function api(path, body) {
    const options = {headers: {"X-Token": TOKEN}};
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const reply = await fetch(path, options);
    const data = await reply.json();
    if (!reply.ok) throw new Error(data.error || reply.statusText);
    return data;
  }

  function say(text) { $("message").textContent = text || ""; }

  async function act(path, body) {
    try {
      say("");
      show(await api(path, Object.assign({game: state && state.game}, body || {})));
    } catch (e) { say(e.message); }
  }

  // --- the board -------------------------------------------------------------------
  function buildBoard() {
    const board = $("board");
    for (let c = 0; c < CELLS; c++) {
      const d = document.createElement("div");
      d.className = "cell";
      d.dataset.cell = String(c);
      d.addEventListener("mouseenter", () => { pointer = c; drawPreview(); });
      d.addEventListener("click", () => clickCell(c));
      board.appendChild(d);
      cells.push(d);
    }
    board.addEventListener("mouseleave", () => { pointer = null; drawPreview(); });
  }

  function shownHistory() {
    const h = state.history;
    return view === null ? h : h.slice(0, view);
  }

  function live() { return view === null || view === state.history.length; }

  function drawBoard() {
    const history = shownHistory();
    const owner = new Array(CELLS).fill(-1);
    for (const [p, c] of history) owner[c] = p;
    const legal = new Set(live() && state.person_to_move ? state.legal : []);
    const picked = new Set(live() ? state.turn_picks : []);
    const last = history.length ? history[history.length - 1][1] : -1;
    for (let c = 0; c < CELLS; c++) {
      const d = cells[c];
      let cls = "cell";
      if (owner[c] >= 0) cls += " o" + owner[c];
      if (legal.has(c)) cls += " legal";
      if (picked.has(c)) cls += " picked";
      if (c === last) cls += " last";
      if (hint !== null && hint === c && live()) cls += " hint";
      d.className = cls;
      d.replaceChildren();
      if (heat && heat.at === shownMoves() && heat.policy[String(c)] !== undefined) {
        const h = document.createElement("span");
        h.className = "heat";
        h.style.opacity = String(Math.min(0.9, Math.sqrt(heat.policy[String(c)])));
        d.appendChild(h);
      }
    }
    drawPreview();
  }

  // --- the piece in hand -------------------------------------------------------------
  function variantNow() { return pieces[selected].orient[4 * flipped + turn]; }

  function squaresOf(piece, variant) {  // board offsets from the anchor, and the grid's size
    return pieces[piece].variants[variant].map(([r, c]) => ({r, c, off: r * N + c}));
  }

  function placementCells(piece, variant, anchor) {
    const ar = Math.floor(anchor / N), ac = anchor % N;
    const out = [];
    for (const s of squaresOf(piece, variant)) {
      const r = ar + s.r, c = ac + s.c;
      if (r < 0 || r >= N || c < 0 || c >= N) return null;
      out.push(r * N + c);
    }
    return out;
  }

  function legalAnchors(piece, variant) {
    const out = [];
    for (const [p, v, a] of state.placements) if (p === piece && v === variant) out.push(a);
    return out;
  }

  function findPreview() {
    if (selected === null || pointer === null || !live() || !state.person_to_move) return null;
    const v = variantNow();
    const squares = squaresOf(selected, v);
    const pr = Math.floor(pointer / N), pc = pointer % N;
    // The square nearest the middle of the piece sits under the pointer when that fits.
    const mr = squares.reduce((t, s) => t + s.r, 0) / squares.length;
    const mc = squares.reduce((t, s) => t + s.c, 0) / squares.length;
    const handle = squares.slice().sort((x, y) => (Math.hypot(x.r - mr, x.c - mc) - Math.hypot(y.r - mr, y.c - mc))
                                         || (x.off - y.off))[0];
    let best = null;
    for (const a of legalAnchors(selected, v)) {
      const covered = placementCells(selected, v, a);
      if (!covered || !covered.includes(pointer)) continue;
      const ar = Math.floor(a / N) + handle.r, ac = a % N + handle.c;
      const d = Math.hypot(ar - pr, ac - pc);
      if (best === null || d < best.d) best = {anchor: a, cells: covered, fits: true, d};
    }
    if (best) return best;
    const anchor = (pr - handle.r) * N + (pc - handle.c);
    const ghost = pr - handle.r >= 0 && pc - handle.c >= 0 ? placementCells(selected, v, anchor) : null;
    return {anchor, cells: ghost || [], fits: false};
  }

  function drawPreview() {
    for (const d of cells) d.classList.remove("preview", "nofit");
    preview = state ? findPreview() : null;
    if (!preview) return;
    for (const c of preview.cells) cells[c].classList.add(preview.fits ? "preview" : "nofit");
  }

  function clickCell(c) {
    if (!state || !live() || !state.person_to_move) return;
    if (selected !== null) {
      pointer = c;
      drawPreview();
      if (preview && preview.fits) {
        const body = {piece: selected, variant: variantNow(), anchor: preview.anchor};
        selected = null;
        act("/api/place", body);
      }
      return;
    }
    if (state.legal.includes(c)) act("/api/pick", {cell: c});
  }

  function turnPiece() { turn = (turn + 1) % 4; drawTray(); drawPreview(); }
  function flipPiece() { flipped = 1 - flipped; turn = (4 - turn) % 4; drawTray(); drawPreview(); }

  function mover() {
    if (state.person_to_move) return state.to_move;
    const seat = state.seats.findIndex((s) => s.person);
    return seat < 0 ? null : seat;
  }

  function drawTray() {
    const tray = $("tray");
    tray.replaceChildren();
    const who = mover();
    if (who === null) return;
    const colour = getComputedStyle(document.documentElement).getPropertyValue("--p" + who);
    $("board").style.setProperty("--mine", colour);
    const usable = new Set(state.person_to_move ? state.placements.map(([p]) => p) : []);
    if (selected !== null && !state.pieces_left[who].includes(selected)) selected = null;
    for (const id of state.pieces_left[who]) {
      const v = id === selected ? variantNow() : 0;
      const squares = pieces[id].variants[v];
      const rows = 1 + Math.max(...squares.map((s) => s[0])), cols = 1 + Math.max(...squares.map((s) => s[1]));
      const box = document.createElement("div");
      box.className = "piece" + (id === selected ? " selected" : "");
      box.dataset.piece = String(id);
      box.style.gridTemplateColumns = `repeat(${cols}, 9px)`;
      box.style.setProperty("--mine", colour);
      if (!usable.has(id)) box.style.opacity = "0.45";
      const on = new Set(squares.map(([r, c]) => r * 8 + c));
      for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) {
        const s = document.createElement("div");
        if (on.has(r * 8 + c)) s.className = "on";
        box.appendChild(s);
      }
      box.addEventListener("click", () => {
        if (selected === id) { selected = null; } else { selected = id; turn = 0; flipped = 0; }
        drawTray(); drawPreview();
      });
      tray.appendChild(box);
    }
  }

  // --- the state --------------------------------------------------------------------
  const NAMES = ["blue", "yellow", "red", "green"];

  function show(next) {
    const changed = !state || state.game !== next.game || state.version !== next.version;
    state = next;
    if (changed) { hint = null; $("search-note").textContent = ""; }
    if (view !== null && view >= state.history.length) view = null;
    const step = $("step");
    step.max = String(state.history.length);
    step.value = String(view === null ? state.history.length : view);
    $("step-label").textContent = `move ${step.value} of ${state.history.length}`;
    $("continue").disabled = live();
    $("turn").textContent = state.over ? "The game is over."
      : `${NAMES[state.to_move]} to move (${state.seats[state.to_move].name})`;
    $("thinking").hidden = !state.thinking;
    const over = $("game-over");
    over.hidden = !state.over;
    over.textContent = state.over ? "Game over. Scores: " + state.scores.map((s, p) => `${NAMES[p]} ${s}`).join(", ") : "";
    $("failure").hidden = !state.failure;
    $("failure").textContent = state.failure || "";
    $("undo").disabled = !state.can_undo;
    $("hint").disabled = !state.person_to_move;
    $("saved").textContent = state.saved ? "saved as " + state.saved : "";
    const seats = $("seats");
    seats.replaceChildren();
    state.seats.forEach((s, p) => {
      const li = document.createElement("li");
      li.value = p;
      li.innerHTML = `<span class="swatch" style="background: var(--p${p})"></span>`;
      li.append(`${NAMES[p]}: ${s.name} — ${state.scores[p]}`);
      if (p === state.to_move) li.className = "now";
      seats.appendChild(li);
    });
    if (changed) {
      const inputs = $("seat-inputs");
      if (!inputs.children.length || document.activeElement.parentNode !== inputs) {
        inputs.replaceChildren(...state.seats.map((s, p) => {
          const i = document.createElement("input");
          i.value = s.name; i.title = NAMES[p]; i.dataset.seat = String(p);
          return i;
        }));
      }
    }
    drawTray();
    drawBoard();
    if (changed) refreshAnalysis();
    clearTimeout(polling);
    if (state.thinking) polling = setTimeout(refresh, 120);
  }

  async function refresh() {
    try { show(await api("/api/state?game=" + encodeURIComponent(state.game))); } catch (e) { say(e.message); }
  }

  // --- analysis -----------------------------------------------------------------------
  function shownMoves() { return view === null ? state.history.length : view; }

  async function refreshAnalysis() {
    if (!$("heat").checked && !$("analysis").open) { heat = null; return; }
    try {
      const at = shownMoves();
      const a = await api(`/api/analysis?game=${encodeURIComponent(state.game)}&at=${at}`);
      if (at !== shownMoves()) return;
      heat = $("heat").checked ? {...a, at} : null;  // drawn only over the position it is of
      $("values").textContent = a.values ? "value: " + a.values.map((v, p) => `${NAMES[p]} ${v.toFixed(3)}`).join(", ")
        : "the game is over here";
      drawBoard();
    } catch (e) { say(e.message); }
  }

  async function runSearch(forHint) {
    const sims = parseInt($("sims").value, 10) || 1;
    const at = shownMoves();
    $("search-note").textContent = `searching ${sims} simulations…`;
    try {
      const r = await api("/api/search", {game: state.game, at, sims});
      const body = $("search-table").querySelector("tbody");
      body.replaceChildren(...r.top.map((t) => {
        const tr = document.createElement("tr");
        tr.innerHTML = `<td>${t.cell}</td><td>${t.visits}</td><td>${t.prior.toFixed(3)}</td>` +
                       `<td>${t.value === null ? "–" : t.value.toFixed(3)}</td>`;
        return tr;
      }));
      $("search-note").textContent = `${r.network}, ${r.visits} visits: plays cell ${r.cell}` +
                                     ` (root value ${r.root_value.toFixed(3)})`;
      if (forHint) { hint = r.cell; drawBoard(); }
    } catch (e) { $("search-note").textContent = ""; say(e.message); }
  }

  function step(to) {
    const n = state.history.length;
    to = Math.max(0, Math.min(n, to));
    view = to === n ? null : to;
    show(state);
    refreshAnalysis();
  }

  // --- wiring --------------------------------------------------------------------------
  function seatsWanted() { return [...$("seat-inputs").querySelectorAll("input")].map((i) => i.value.trim()); }

  function wire() {
    $("turn-piece").addEventListener("click", turnPiece);
    $("flip-piece").addEventListener("click", flipPiece);
    $("undo").addEventListener("click", () => act("/api/undo"));
    $("hint").addEventListener("click", () => runSearch(true));
    $("search").addEventListener("click", () => runSearch(false));
    $("new-game").addEventListener("click", () => { view = null; act("/api/new"); });
    $("save").addEventListener("click", () => act("/api/save"));
    $("load").addEventListener("click", () => { view = 0; act("/api/load", {path: $("load-path").value.trim()}); });
    $("apply-seats").addEventListener("click", () => act("/api/seats", {seats: seatsWanted()}));
    $("new-with-seats").addEventListener("click", () => { view = null; act("/api/new", {seats: seatsWanted()}); });
    $("heat").addEventListener("change", refreshAnalysis);
    $("analysis").addEventListener("toggle", refreshAnalysis);
    $("step").addEventListener("input", () => step(parseInt($("step").value, 10)));
    $("step-first").addEventListener("click", () => step(0));
    $("step-back").addEventListener("click", () => step(shownMoves() - 1));
    $("step-next").addEventListener("click", () => step(shownMoves() + 1));
    $("step-last").addEventListener("click", () => step(state.history.length));
    $("continue").addEventListener("click", () => {
      const moves = shownMoves();
      view = null;
      act("/api/truncate", {moves});
    });
    document.addEventListener("keydown", (e) => {
      if (e.target instanceof HTMLInputElement) return;
      if (e.key === "r" || e.key === "R") turnPiece();
      else if (e.key === "f" || e.key === "F") flipPiece();
      else if (e.key === "Escape") { selected = null; drawTray(); drawPreview(); }
      else if (e.key === "ArrowLeft") step(shownMoves() - 1);
      else if (e.key === "ArrowRight") step(shownMoves() + 1);
    });
  }

  async function start() {
    buildBoard();
    wire();
    try {
      pieces = (await api("/api/pieces")).pieces;
      show(await api("/api/state"));
    } catch (e) { say(e.message); }
  }

  start();
})();
