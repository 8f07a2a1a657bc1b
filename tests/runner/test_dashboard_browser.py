"""The run dashboard in a real browser (headless Chromium, see browser_helpers): the page of a
small finished loop shows its generations, follows the files as the run writes them, and opens
a game's replay; any console error fails the test."""
import json
import os
import shutil
import time

import pytest

pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("uvicorn", reason="uvicorn is not installed (pip install '.[web]')")

from browser_helpers import browser, console_errors  # noqa: E402,F401
from dashboard_helpers import finished_loop, serving  # noqa: E402,F401
from tarnex_zero import records  # noqa: E402

SERIES = "vs uniform, same simulations"


def _wait(browser, script, timeout=15):
    """Waits until ``script`` returns a true value; returns it."""
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda b: b.execute_script(script))


def _points(browser, chart, series):
    return browser.execute_script(
        f"return Array.from(document.querySelectorAll('#{chart} g.series[data-series=\"{series}\"] circle'))"
        ".map(c => [+c.dataset.x, +c.dataset.y]);")


def _line_points(browser, chart, series):
    d = browser.execute_script(
        f"const p = document.querySelector('#{chart} g.series[data-series=\"{series}\"] path');"
        "return p ? p.getAttribute('d') : '';")
    return d.count("M") + d.count("L")


# The tick labels of a chart that the rotated y-axis title lies over.
OVERLAP = """
const svg = document.getElementById(arguments[0]);
const texts = [...svg.querySelectorAll('text')];
const title = texts.find(t => (t.getAttribute('transform') || '').startsWith('rotate'));
if (!title) return [];
const a = title.getBoundingClientRect();
return texts.filter(t => t !== title && t.getAttribute('text-anchor') === 'end' && !t.closest('g')).filter(t => {
  const b = t.getBoundingClientRect();
  return b.width > 0 && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}).map(t => t.textContent);
"""


def test_an_empty_folder_shows_no_empty_log(browser, tmp_path):
    from selenium.webdriver.common.by import By

    (tmp_path / "empty").mkdir()
    with serving(tmp_path / "empty") as dashboard:
        browser.get(dashboard.url)
        _wait(browser, "return document.body.dataset.refreshes")
        assert not browser.find_element(By.ID, "log").is_displayed()
        assert browser.find_element(By.ID, "no-log").text == "no log yet"
        assert browser.find_element(By.ID, "live").text == "live"
        assert console_errors(browser) == []
        browser.get("about:blank")  # the page stops asking before its server stops


def test_the_dashboard_shows_a_finished_loop_and_follows_what_it_writes(browser, finished_loop, tmp_path):
    from selenium.webdriver.common.by import By

    run = tmp_path / "run"
    shutil.copytree(finished_loop, run)
    an_hour_ago = time.time() - 3600  # the loop ended an hour ago
    for path in [run, *run.rglob("*")]:
        os.utime(path, (an_hour_ago, an_hour_ago))
    with serving(run) as dashboard:
        browser.get(dashboard.url)
        _wait(browser, "return document.body.dataset.refreshes")
        rows = browser.find_elements(By.CSS_SELECTOR, "#generations tbody tr")
        assert [r.get_attribute("data-generation") for r in rows] == ["2", "1"]
        shares = [json.loads((run / f"gen-{g:04d}" / "anchor-uniform.json").read_text())["share"] for g in (1, 2)]
        assert _points(browser, "strength-chart", SERIES) == [[1, pytest.approx(shares[0])],
                                                              [2, pytest.approx(shares[1])]]
        assert "2 generations done" in browser.find_element(By.ID, "status-text").text
        assert browser.find_element(By.ID, "live").text == "run ended"
        for chart in ("rate-chart", "evals-chart", "strength-chart", "loss-chart"):  # the y title clear of the ticks
            assert browser.execute_script(OVERLAP, chart) == [], chart
        losses = _line_points(browser, "loss-chart", "train total")
        links = browser.find_elements(By.CSS_SELECTOR, "#games tbody a")
        assert [a.get_attribute("data-record") for a in links] == [
            "gen-0002/records/game-000001.npz", "gen-0002/records/game-000000.npz",
            "gen-0001/records/game-000001.npz", "gen-0001/records/game-000000.npz"]
        assert console_errors(browser) == []

        # The run writes: a log line, a training step, and a third generation's first game.
        with open(run / "loop.log", "a") as log:
            log.write("2026-01-01T00:00:00 gen 3: a line the page has not seen\n")
        last = json.loads((run / "gen-0002" / "train" / "metrics.jsonl").read_text().splitlines()[-1])
        with open(run / "gen-0002" / "train" / "metrics.jsonl", "a") as metrics:
            metrics.write(json.dumps({**last, "step": last["step"] + 1}) + "\n")
        (run / "gen-0003" / "records").mkdir(parents=True)
        shutil.copy(run / "gen-0001" / "records" / "game-000000.npz", run / "gen-0003" / "records")
        _wait(browser, "return document.getElementById('log').textContent.includes('a line the page has not seen')")
        assert _line_points(browser, "loss-chart", "train total") == losses + 1
        assert "generation 3, stage selfplay: self-play 1/2 games" in browser.find_element(By.ID, "status-text").text
        assert browser.find_element(By.ID, "live").text == "live"
        first = browser.find_element(By.CSS_SELECTOR, "#games tbody a")
        assert first.get_attribute("data-record") == "gen-0003/records/game-000000.npz"
        assert len(browser.find_elements(By.CSS_SELECTOR, "#generations tbody tr")) == 2

        # A game's link opens its replay, whose "all games" link comes back.
        record = records.read_record(run / "gen-0003" / "records" / "game-000000.npz")
        first.click()
        _wait(browser, "return document.getElementById('move') && document.getElementById('move').textContent")
        assert browser.find_element(By.ID, "move").text == str(len(record.history))
        assert [browser.find_element(By.ID, f"score-{p}").text for p in range(4)] == [str(s) for s in record.scores]
        browser.find_element(By.LINK_TEXT, "all games").click()
        _wait(browser, "return document.querySelectorAll('#generations tbody tr').length === 2")
        assert console_errors(browser) == []
