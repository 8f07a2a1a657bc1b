"""The play page in headless Chromium (see browser_helpers): a person plays a whole game by clicking,
with a piece turned and flipped, takes a move back, asks for a hint and saves the game; any error in
the browser's console fails it."""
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
               "--save-dir", str(tmp_path / "played"), "--seed", "5"]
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

    def lay(state, want_turn_and_flip):
        """Takes a piece from the tray, turns and flips it to one of its legal orientations with the
        keys or the buttons, points at one of its cells and clicks; returns the cells it showed."""
        options = {}
        for piece, variant, anchor in state["placements"]:
            options.setdefault((piece, variant), anchor)
        choices = []
        for (piece, variant), anchor in options.items():
            orient = pieces[piece]["orient"]
            ways = [(k // 4, k % 4) for k in range(8) if orient[k] == variant]
            ways = [w for w in ways if w[0] == 1 and w[1] >= 1] if want_turn_and_flip else ways
            if ways:  # the largest piece, and of those the fewest key presses
                way = min(ways, key=sum)
                choices.append((-pieces[piece]["size"], sum(way), piece, variant, anchor, way))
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

    state = wait_until(my_turn, "the first turn")
    laid = lay(state, want_turn_and_flip=True)
    state = wait_until(my_turn, "the second turn")
    assert sorted(c for p, c in state["history"] if p == 0) == laid
    assert {p for p, _ in state["history"]} == {0, 1, 2, 3}

    # A hint marks one of the cells the person may pick; undo takes the whole round back.
    browser.find_element(By.ID, "sims").clear()
    browser.find_element(By.ID, "sims").send_keys("16")
    browser.find_element(By.ID, "hint").click()
    hinted = wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#board .cell.hint"), "the hint")
    assert int(hinted[0].get_attribute("data-cell")) in state["legal"]
    assert "visits" in browser.find_element(By.ID, "search-note").text
    browser.find_element(By.ID, "undo").click()
    wait_until(lambda: api_state(server)["history"] == [], "the undo")
    assert wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#board .cell.legal"), "the legal cells")
    assert browser.find_elements(By.CSS_SELECTOR, "#board .cell.o0") == []

    turns = 0
    while True:
        state = wait_until(my_turn, "the person's turn", timeout=60)
        if state["over"]:
            break
        before = len(state["history"])
        lay(state, want_turn_and_flip=False)
        wait_until(lambda: len(api_state(server)["history"]) > before, "the laid piece")
        turns += 1
    assert turns >= 5
    over = browser.find_element(By.ID, "game-over")
    assert over.is_displayed() and all(str(s) in over.text for s in state["scores"])

    browser.find_element(By.ID, "save").click()
    saved = wait_until(lambda: browser.find_element(By.ID, "saved").text, "the saved record")
    record = read_record(saved.removeprefix("saved as "))
    assert record.history.tolist() == state["history"]
    assert tarnex.Game.from_picks(record.history).score() == record.scores.tolist() == state["scores"]

    # Load it again, step through it with the policy's heat map, and play on from a turn of the person's.
    browser.find_element(By.ID, "load-path").send_keys(saved.removeprefix("saved as "))
    browser.find_element(By.ID, "load").click()
    wait_until(lambda: browser.find_element(By.ID, "step-label").text == f"move 0 of {len(state['history'])}",
               "the loaded record at its start")
    assert browser.find_elements(By.CSS_SELECTOR, "#board .cell.o0") == []
    browser.find_element(By.ID, "heat").click()
    back = next(k for k in range(len(state["history"]) - 1, 0, -1)
                if state["history"][k][0] == 0 and state["history"][k - 1][0] != 0)
    browser.find_element(By.ID, "step-last").click()
    for _ in range(len(state["history"]) - back):
        ActionChains(browser).send_keys(Keys.ARROW_LEFT).perform()
    wait_until(lambda: browser.find_element(By.ID, "step-label").text == f"move {back} of {len(state['history'])}",
               "the position of the person's last turn")
    legal = tarnex.Game.from_picks([c for _, c in state["history"][:back]]).legal_tiles()
    # The heat maps of the positions stepped through arrive one after another: wait for this one's.
    wait_until(lambda: sorted(int(e.find_element(By.XPATH, "..").get_attribute("data-cell"))
                              for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell .heat")) == legal,
               "the policy's heat map of the position shown")
    assert "value: blue" in browser.find_element(By.ID, "values").text
    owned = len(browser.find_elements(By.CSS_SELECTOR, "#board .cell.o0, .cell.o1, .cell.o2, .cell.o3"))
    assert owned == back
    browser.find_element(By.ID, "continue").click()
    wait_until(lambda: len(api_state(server)["history"]) == back, "the game taken back to the position shown")
    assert wait_until(lambda: sorted(int(e.get_attribute("data-cell"))
                                     for e in browser.find_elements(By.CSS_SELECTOR, "#board .cell.legal")),
                      "the person's legal cells") == legal
    assert console_errors(browser) == []
