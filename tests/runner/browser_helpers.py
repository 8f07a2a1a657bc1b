"""Shared by the browser tests: headless Chromium from the system's packages, driven by selenium.

Chromium and its driver come from Debian (``apt-get install chromium
chromium-driver``; CI installs them); selenium is given both paths, so it never
downloads a browser or a driver. Without them the tests skip, naming what is
missing; with TARNEX_REQUIRE_BROWSER=1 (set in CI) they fail instead.
"""
import os
import shutil

import pytest

CHROMIUM_NAMES = ("chromium", "chromium-browser")
DRIVER_NAMES = ("chromedriver", "chromium-driver")


def _find(names, extra=()):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return next((path for path in extra if os.path.isfile(path)), None)


def missing_pieces(chromium: str | None, driver: str | None) -> str | None:
    """Why the browser tests cannot run, naming what is missing (the browser, its driver or both)
    and the Debian packages that bring it; None when both are there."""
    pieces = [(what, package) for what, package, found in (
        (f"Chromium ({' or '.join(CHROMIUM_NAMES)} on the PATH)", "chromium", chromium),
        (f"its driver ({' or '.join(DRIVER_NAMES)} on the PATH)", "chromium-driver", driver)) if not found]
    if not pieces:
        return None
    names = " and ".join(what for what, _ in pieces)
    return f"{names} not found: apt-get install -y {' '.join(package for _, package in pieces)}"


def _unavailable(reason: str):
    if os.environ.get("TARNEX_REQUIRE_BROWSER") == "1":
        pytest.fail(f"TARNEX_REQUIRE_BROWSER=1 but {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        _unavailable("selenium is not installed (it is in the package's test extra)")
    chromium = _find(CHROMIUM_NAMES, ("/usr/lib/chromium/chromium",))
    driver_path = _find(DRIVER_NAMES, ("/usr/lib/chromium/chromedriver",))
    missing = missing_pieces(chromium, driver_path)
    if missing:
        _unavailable(missing)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1100,760", "--disable-extensions", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def console_errors(browser):
    """The browser console's errors since the last call (reading the log empties it)."""
    return [entry for entry in browser.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]
