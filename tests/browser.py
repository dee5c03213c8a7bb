"""Headless chromium driven by Selenium, for the player's tests and its
benchmark: Debian's chromium and chromium-driver, no network of their own."""

from __future__ import annotations

import base64
import io
import os
import shutil
from pathlib import Path
from typing import Any

import numpy as np

CHROMIUM = next((p for p in (os.environ.get("QUELL_CHROMIUM"), shutil.which("chromium"),
                             shutil.which("chromium-browser"), shutil.which("google-chrome")) if p), None)
CHROMEDRIVER = os.environ.get("QUELL_CHROMEDRIVER") or shutil.which("chromedriver")


def missing() -> str | None:
    """Why the browser cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed"
    if CHROMIUM is None or CHROMEDRIVER is None:
        return "chromium and chromedriver are not installed (Debian: chromium chromium-driver)"
    return None


def start_browser(download_dir: Path | None = None, size: tuple[int, int] = (1280, 860)) -> Any:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    # Selenium never looks for drivers or browsers on the network.
    os.environ["SE_OFFLINE"] = "true"
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={size[0]},{size[1]}", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--allow-file-access-from-files=false"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    if download_dir is not None:
        options.add_experimental_option("prefs", {"download.default_directory": str(download_dir),
                                                  "download.prompt_for_download": False})
    # The driver and the browser run without what a sanitizer run preloads
    # into the interpreter (LD_PRELOAD, scripts/run-robustness): ASan's
    # runtime cannot start in chromedriver, and they are not what it checks.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_script_timeout(120)
    return driver


def wait(driver: Any, script: str, *args: Any) -> Any:
    """Runs `script` (the body of an async function) in the page and returns
    what it returns; a rejection is raised as an AssertionError."""
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async (...args) => {{ {script} }})(...Array.from(arguments).slice(0, -1))"
        ".then(v => done({ok: v}), e => done({error: String(e && e.stack || e)}));", *args)
    if "error" in result:
        raise AssertionError(f"in the page: {result['error']}")
    return result.get("ok")


def open_player(driver: Any, url: str) -> None:
    driver.get(url)
    wait(driver, "await window.quellPlayer.ready;")


def canvas_rgb(driver: Any) -> np.ndarray:
    """The player's canvas as a (height, width, 3) array, read through PNG."""
    from PIL import Image

    data = driver.execute_script("return quellPlayer.canvas.toDataURL('image/png');")
    with Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))) as image:
        rgba = np.array(image.convert("RGBA"))
    assert (rgba[..., 3] == 255).all()
    return rgba[..., :3]


def requests_made(driver: Any) -> list[str]:
    """The URLs that the page asked for since the last call."""
    import json

    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls
