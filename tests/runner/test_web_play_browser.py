"""The play page in headless Chromium (see browser_helpers): a person plays a whole game by clicking,
with a piece turned and flipped and a whole piece that begins a bigger one, takes a move back, asks
for a hint, saves the game, loads it again at its end, reviews it and looks at a mistake; any error
in the browser's console fails it."""
import json
import subprocess
import sys
import time
import urllib.request

import pytest
import tarnex
from tarnex_zero.records import read_record

pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("uvicorn", reason="uvicorn is not installed (pip install '.[web]')")

from browser_helpers import browser, console_errors  # noqa: E402,F401


@pytest.fixture
def server(tmp_path):
    """``tarnex-zero play`` as a person types it, in a process of its own; yields its URL."""
    command = [sys.executable, "-m", "tarnex_zero", "play", "--no-browser", "--opponents", "greedy,random,greedy",
               "--save-dir", str(tmp_path / "played"), "--seed", "5", "--pace", "0", "--analysis", "default"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        url = process.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and "token=" in url, (url, process.stderr.read())
        yield url
    finally:
        process.terminate()
        assert process.wait(timeout=20) == 143


def api_state(url):
    base, token = url.split("/?token=")
    request = urllib.request.Request(base + "/api/state", headers={"X-Token": token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def catalogue(url):
    base, token = url.split("/?token=")
    request = urllib.request.Request(base + "/api/pieces", headers={"X-Token": token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())["pieces"]


def wait_until(test, what, timeout=30.0):
    from selenium.common.exceptions import StaleElementReferenceException

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = test()
        except StaleElementReferenceException:  # the page redrew the board while it was read: look again
            value = None
        if value:
            return value
        time.sleep(0.03)
    pytest.fail(f"waited {timeout:.0f} s for {what}")


def test_a_person_plays_a_whole_game_by_clicking(browser, server):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    pieces = catalogue(server)
    browser.get(server)

    def my_turn():
        if not browser.find_elements(By.CSS_SELECTOR, "#board .cell"):
            return None
        state = api_state(server)
        ready = browser.execute_script("return document.querySelectorAll('#board .cell.legal').length > 0 "
                                       "|| !document.getElementById('game-over').hidden")
        return state if ready and (state["person_to_move"] or state["over"]) and not state["thinking"] else None

    def cell(n):
        return browser.find_element(By.CSS_SELECTOR, f'[data-cell="{n}"]')

    def lay(state, want_turn_and_flip, piece=None):
        """Takes a piece from the tray (the largest, or ``piece``), turns and flips it to one of its legal
        orientations with the keys or the buttons, points at one of its cells and clicks; returns the cells
        it showed."""
        options = {}
        for p, variant, anchor in state["placements"]:
            options.setdefault((p, variant), anchor)
        choices = []
        for (p, variant), anchor in options.items():
            if piece is not None and p != piece:
                continue
            orient = pieces[p]["orient"]
            ways = [(k // 4, k % 4) for k in range(8) if orient[k] == variant]
            ways = [w for w in ways if w[0] == 1 and w[1] >= 1] if want_turn_and_flip else ways
            if ways:  # the largest piece, and of those the fewest key presses
                way = min(ways, key=sum)
                choices.append((-pieces[p]["size"], sum(way), p, variant, anchor, way))
        assert choices
        *_, piece, variant, anchor, (flip, turns) = min(choices)
        browser.find_element(By.CSS_SELECTOR, f'#tray [data-piece="{piece}"]').click()
        if flip:
            if want_turn_and_flip:
                ActionChains(browser).send_keys("f").perform()
            else:
                browser.find_element(By.ID, "flip-piece").click()
        for k in range(turns):
            if k == 0 and want_turn_and_flip:
                browser.find_element(By.ID, "turn-piece").click()
            else:
                ActionChains(browser).send_keys("r").perform()
        squares = [r * 20 + c for r, c in pieces[piece]["variants"][variant]]
        target = anchor + squares[len(squares) // 2]
        ActionChains(browser).move_to_element(cell(target)).perform()
        shown = wait_until(lambda: [int(e.get_attribute("data-cell"))
                                    for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell.preview")],
                           "the placement under the pointer")
        assert target in shown and len(shown) == pieces[piece]["size"]
        assert browser.find_elements(By.CSS_SELECTOR, "#board .cell.nofit") == []
        cell(target).click()
        return sorted(shown)

    def owners():
        return {int(e.get_attribute("data-cell")): p for p in range(4)
                for e in browser.find_elements(By.CSS_SELECTOR, f"#board .cell.o{p}")}

    def outlined(kind):
        return {int(e.find_element(By.XPATH, "..").get_attribute("data-cell"))
                for e in browser.find_elements(By.CSS_SELECTOR, f"#board .cell .edge.{kind}")}

    # The straight four while the straight five is still in hand: a whole piece, so the turn passes.
    state = wait_until(my_turn, "the first turn")
    straight_four, straight_five = 4, 9
    laid = lay(state, want_turn_and_flip=False, piece=straight_four)
    state = wait_until(my_turn, "the second turn")
    assert sorted(c for p, c in state["history"] if p == 0) == laid
    assert straight_five in state["pieces_left"][0] and straight_four not in state["pieces_left"][0]
    assert {p for p, _ in state["history"]} == {0, 1, 2, 3} and state["laid"][0][:2] == [3, straight_four]
    # What the computers did: every player's last piece outlined, and a row of the move list each.
    last = set().union(*(t["cells"] for t in state["turns"]))
    assert wait_until(lambda: outlined("last") == last, "the last pieces outlined")
    rows = browser.find_elements(By.CSS_SELECTOR, "#moves tbody tr")
    assert [r.find_elements(By.TAG_NAME, "td")[2].text for r in rows] == [t["name"] for t in state["turns"]]

    # A hint shows a whole piece the person may lay, and names it.
    browser.find_element(By.ID, "sims").clear()
    browser.find_element(By.ID, "sims").send_keys("16")
    browser.find_element(By.ID, "hint").click()
    hinted = wait_until(lambda: [int(e.get_attribute("data-cell"))
                                 for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell.hint")], "the hint")
    note = browser.find_element(By.ID, "search-note").text
    name = next(p["name"] for p in pieces if f"lays {p['name']} " in note)
    piece = next(p for p in pieces if p["name"] == name)
    assert len(hinted) == piece["size"] and piece["id"] in state["pieces_left"][0] and "visits" in note
    assert any(sorted(a + r * 20 + c for r, c in piece["variants"][v]) == sorted(hinted)
               for p, v, a in state["placements"] if p == piece["id"])
    browser.find_element(By.ID, "undo").click()
    wait_until(lambda: api_state(server)["history"] == [], "the undo")
    assert wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#board .cell.legal"), "the legal cells")
    assert browser.find_elements(By.CSS_SELECTOR, "#board .cell.o0") == []
    assert browser.find_elements(By.CSS_SELECTOR, "#board .cell.hint") == []

    state = wait_until(my_turn, "the first turn again")
    lay(state, want_turn_and_flip=True)
    turns = 1
    while True:
        state = wait_until(my_turn, "the person's turn", timeout=60)
        if state["over"]:
            break
        before = len(state["history"])
        lay(state, want_turn_and_flip=False)
        wait_until(lambda: len(api_state(server)["history"]) > before, "the laid piece")
        turns += 1
    assert turns >= 5
    over = wait_until(lambda: browser.find_element(By.ID, "game-over"), "the end")
    assert over.is_displayed() and all(str(s + 89) in over.text for s in state["scores"])
    assert ("wins" in over.text or "share" in over.text)

    browser.find_element(By.ID, "save").click()
    saved = wait_until(lambda: browser.find_element(By.ID, "saved").text, "the saved record").removeprefix("saved as ")
    record = read_record(saved)
    assert record.history.tolist() == state["history"]
    assert tarnex.Game.from_picks(record.history).score() == record.scores.tolist() == state["scores"]

    # Load it again (a new game first): it opens at its end, says so, and the board is the record's.
    browser.find_element(By.ID, "new-game").click()
    wait_until(lambda: not owners(), "the empty board of a new game")
    name = saved.rsplit("/", 1)[-1]
    browser.find_element(By.ID, "load-path").send_keys(name)
    browser.find_element(By.ID, "load").click()
    total = len(state["turns"])
    wait_until(lambda: browser.find_element(By.ID, "step-label").text == f"piece {total} of {total}",
               "the loaded record at its end")
    assert name in browser.find_element(By.ID, "notice").text
    assert owners() == {c: p for p, c in record.history.tolist()}

    # Review it: values under the board, the mistakes listed; a mistake shows the piece played and the
    # search's preferred one.
    browser.find_element(By.ID, "review-game").click()
    mistakes = wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#mistakes li"), "the review", timeout=120)
    assert len(browser.find_elements(By.CSS_SELECTOR, "#value-chart circle")) == total
    review = json.loads(urllib.request.urlopen(urllib.request.Request(
        server.split("/?token=")[0] + "/api/review", headers={"X-Token": server.split("token=")[1]}),
        timeout=10).read())["review"]
    first = review["mistakes"][0]
    mistakes[0].click()
    wait_until(lambda: browser.find_element(By.ID, "step-label").text.startswith(f"piece {first['turn'] + 1} of"),
               "the position after the mistake")
    assert wait_until(lambda: outlined("played") == set(first["played"]["cells"]), "the piece played outlined")
    if not first["same"]:
        assert outlined("preferred") == set(first["preferred"]["cells"])
    # A point of the chart goes to its piece.
    browser.find_element(By.CSS_SELECTOR, '#value-chart circle[data-turn="3"]').click()
    wait_until(lambda: browser.find_element(By.ID, "step-label").text == f"piece 3 of {total}", "the chart's piece")

    # Step back to a turn of the person's with the policy's heat map, and play on from there; undo brings
    # the rest of the game back.
    browser.find_element(By.ID, "heat").click()
    starts = [t["start"] for t in state["turns"]]
    back = next(k for k in range(len(starts) - 1, 0, -1) if state["turns"][k]["player"] == 0)
    browser.find_element(By.ID, "step-last").click()
    for _ in range(total - back):
        ActionChains(browser).send_keys(Keys.ARROW_LEFT).perform()
    wait_until(lambda: browser.find_element(By.ID, "step-label").text == f"piece {back} of {total}",
               "the position of the person's last turn")
    at = starts[back]
    legal = tarnex.Game.from_picks([c for _, c in state["history"][:at]]).legal_tiles()
    # The heat maps of the positions stepped through arrive one after another: wait for this one's.
    wait_until(lambda: sorted(int(e.find_element(By.XPATH, "..").get_attribute("data-cell"))
                              for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell .heat")) == legal,
               "the policy's heat map of the position shown")
    assert "value: blue" in browser.find_element(By.ID, "values").text
    assert len(owners()) == at
    browser.find_element(By.ID, "continue").click()
    wait_until(lambda: len(api_state(server)["history"]) == at, "the game taken back to the position shown")
    assert wait_until(lambda: sorted(int(e.get_attribute("data-cell"))
                                     for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell.legal")),
                      "the person's legal cells") == legal
    assert "undo" in browser.find_element(By.ID, "notice").text
    browser.find_element(By.ID, "undo").click()
    wait_until(lambda: len(owners()) == len(state["history"]), "the whole game back")
    assert console_errors(browser) == []
