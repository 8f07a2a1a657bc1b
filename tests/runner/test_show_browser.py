"""The replay page in a real browser: headless Chromium from the system's packages, driven by
selenium (see browser_helpers: without a browser the tests skip, naming what is missing)."""
import io

import numpy as np
import pytest
from PIL import Image

from browser_helpers import browser, console_errors, missing_pieces  # noqa: F401
from show_helpers import demo_run, owner_colour, piece_end_moves, position, record_of, show  # noqa: F401
from tarnex import drawing


@pytest.mark.parametrize("chromium, driver, reason", [
    (None, "/usr/bin/chromedriver", "Chromium (chromium or chromium-browser on the PATH) not found: apt-get install -y "
                                    "chromium"),
    ("/usr/bin/chromium", None, "its driver (chromedriver or chromium-driver on the PATH) not found: apt-get install "
                                "-y chromium-driver"),
    (None, None, "Chromium (chromium or chromium-browser on the PATH) and its driver (chromedriver or chromium-driver "
                 "on the PATH) not found: apt-get install -y chromium chromium-driver"),
    ("/usr/bin/chromium", "/usr/bin/chromedriver", None),
])
def test_a_skip_names_the_missing_piece(chromium, driver, reason):
    assert missing_pieces(chromium, driver) == reason


def _keys(browser, *keys):
    from selenium.webdriver.common.action_chains import ActionChains

    chain = ActionChains(browser)
    for key in keys:
        if isinstance(key, tuple):  # (modifier, key)
            chain.key_down(key[0]).send_keys(key[1]).key_up(key[0])
        else:
            chain.send_keys(key)
    chain.perform()


def _text(browser, element_id):
    from selenium.webdriver.common.by import By

    return browser.find_element(By.ID, element_id).text


def _fill(browser, cell):
    return browser.execute_script(
        f"return document.querySelector('#board rect.cell[data-cell=\"{cell}\"]').getAttribute('fill');")


@pytest.fixture(scope="module")
def page(demo_run, tmp_path_factory):
    path, rec = record_of(demo_run)
    out = tmp_path_factory.mktemp("page") / "game.html"
    done = show(path, "--html", out)
    assert done.returncode == 0, done.stderr
    return out, rec


def test_key_presses_step_to_a_known_move(browser, page):
    from selenium.webdriver.common.keys import Keys

    out, rec = page
    browser.get(out.as_uri())
    moves = len(rec.history)
    assert _text(browser, "move") == str(moves), "the page opens on the final position"
    ends = piece_end_moves(rec.history)
    # Home, three pieces forward (Shift+Right), then five single moves forward and one back.
    _keys(browser, Keys.HOME, *[(Keys.SHIFT, Keys.ARROW_RIGHT)] * 3, *[Keys.ARROW_RIGHT] * 5, Keys.ARROW_LEFT)
    move = ends[2] + 4
    assert _text(browser, "move") == str(move)
    game = position(rec.history, move)
    for player, score in enumerate(game.score()):
        assert _text(browser, f"score-{player}") == str(score)
    assert _text(browser, "to-move-name") == drawing.PLAYER_NAMES[game.current_player]
    cells = game.board.cells
    occupied = [c for c in range(400) if cells[c] & 0x0F]
    sample = occupied[:3] + occupied[-3:] + [c for c in range(400) if not cells[c] & 0x0F][:3]
    assert [_fill(browser, c) for c in sample] == [owner_colour(cells[c]) for c in sample]
    # The outline sits on the last completed piece.
    outline = browser.execute_script("return document.querySelector('#board path.last-piece').dataset.cells;")
    done = [e for e in ends if e <= move]
    expected = sorted(int(c) for c in rec.history[done[-2]:done[-1], 1])
    assert sorted(map(int, outline.split())) == expected
    # The cells picked since then are marked as a turn in progress.
    picking = browser.execute_script(
        "return Array.from(document.querySelectorAll('#pick-layer rect.picking')).map(r => +r.dataset.cell);")
    assert sorted(picking) == sorted(int(c) for c in rec.history[done[-1]:move, 1])
    assert console_errors(browser) == []


def test_heat_map_toggles_and_the_screenshot_shows_the_board(browser, page):
    from selenium.webdriver.common.keys import Keys

    out, rec = page
    browser.get(out.as_uri())
    visited = [m for m in range(len(rec.history)) if np.count_nonzero(rec.policies[m]) > 2]
    move = visited[0]
    browser.execute_script(f"document.getElementById('slider').value = {move};"
                           "document.getElementById('slider').dispatchEvent(new Event('input'));")
    assert _text(browser, "move") == str(move)
    best = int(np.argmax(rec.policies[move]))
    assert _fill(browser, best) == drawing.EMPTY_COLOUR
    _keys(browser, "h")
    assert _fill(browser, best) == drawing.HEAT_COLOUR
    shaded = browser.execute_script(
        "return Array.from(document.querySelectorAll('#board rect.cell'))"
        ".filter(r => r.getAttribute('fill') !== '%s' && r.dataset.player === undefined)"
        ".map(r => +r.dataset.cell);" % drawing.EMPTY_COLOUR)
    assert sorted(shaded) == np.flatnonzero(rec.policies[move] > 0).tolist()
    shot = browser.get_screenshot_as_png()
    assert len(shot) > 5000
    with Image.open(io.BytesIO(shot)) as image:
        pixels = np.asarray(image.convert("RGB")).reshape(-1, 3)
    assert pixels.std(axis=0).max() > 20, "the screenshot is not blank"
    packed = set(np.unique((pixels[:, 0].astype(np.int64) << 16) | (pixels[:, 1].astype(np.int64) << 8)
                           | pixels[:, 2]).tolist())
    for colour in (drawing.HEAT_COLOUR, *drawing.PLAYER_COLOURS):
        assert int(colour[1:], 16) in packed, f"{colour} is on the screenshot"
    _keys(browser, "h", Keys.END)
    assert _fill(browser, best) == owner_colour(position(rec.history, len(rec.history)).board.cells[best])
    assert console_errors(browser) == []


def test_index_page_opens_a_game_page(browser, demo_run, tmp_path):
    from selenium.webdriver.common.by import By

    index = tmp_path / "index.html"
    assert show(demo_run, "--html", index).returncode == 0
    browser.get(index.as_uri())
    links = browser.find_elements(By.CSS_SELECTOR, "tbody a")
    assert [a.text for a in links] == ["game-000000", "game-000001"]
    links[1].click()
    _, rec = record_of(demo_run, 1)
    assert _text(browser, "move") == str(len(rec.history))
    assert [_text(browser, f"score-{p}") for p in range(4)] == [str(s) for s in rec.scores.tolist()]
    assert console_errors(browser) == []


def test_page_opens_on_the_move_asked_for(browser, demo_run, tmp_path):
    path, rec = record_of(demo_run)
    out = tmp_path / "at25.html"
    assert show(path, "--move", 25, "--html", out).returncode == 0
    browser.get(out.as_uri())
    assert _text(browser, "move") == "25"
    game = position(rec.history, 25)
    assert [_text(browser, f"score-{p}") for p in range(4)] == [str(s) for s in game.score()]
    browser.get(out.as_uri() + "?move=7")
    assert _text(browser, "move") == "7"
    assert console_errors(browser) == []
