#!/usr/bin/python3
"""Drives headless Chromium through chromedriver for the line page's tests.

One JSON request a line on standard input, one JSON answer a line on standard output, so that
the C++ test that runs the stations decides what to wait for and when. Every wait has a deadline
and polls the page's DOM; nothing sleeps to "let things happen".
"""
import csv
import json
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

driver = None
downloads = tempfile.mkdtemp(prefix="kelbri-line-downloads-")


def browser(lang):
    options = webdriver.ChromeOptions()
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1400,1900",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="kelbri-line-chromium-"),
                "--lang=" + lang):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses root without it
    options.add_experimental_option("prefs", {
        "intl.accept_languages": lang,
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
    })
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    d.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return d


def until(within, probe):
    """Polls probe() until it returns something true; (value, ms) or (None, ms) at the deadline."""
    start = time.monotonic()
    while True:
        try:
            value = probe()
        except WebDriverException:
            value = None
        elapsed = time.monotonic() - start
        if value or elapsed >= within:
            return value, round(elapsed * 1000)
        time.sleep(0.05)  # the polling interval of a bounded wait


def tiles(station, port):
    found = []
    for t in driver.find_elements(By.CSS_SELECTOR, ".tile"):
        if t.get_attribute("data-station") == station and t.get_attribute("data-port") == port:
            found.append(t)
    return found


def handle(req):
    global driver
    cmd = req["cmd"]
    if cmd == "open":
        if driver:
            driver.quit()
        driver = browser(req.get("lang", "en-US"))
        driver.get(req["url"])
        live, ms = until(req.get("within", 10),
                         lambda: driver.find_element(By.TAG_NAME, "body").get_attribute(
                             "data-connection") == "live")
        return {"ok": bool(live), "ms": ms}
    if cmd == "text":
        got, ms = until(req.get("within", 5),
                        lambda: driver.find_element(By.CSS_SELECTOR, req["selector"]).text
                        == req["equals"] and True)
        return {"ok": bool(got), "ms": ms,
                "text": driver.find_element(By.CSS_SELECTOR, req["selector"]).text}
    if cmd == "tile":
        def probe():
            for t in tiles(req["station"], req["port"]):
                if t.get_attribute("data-state") == req["state"] and req.get("contains", "") in t.text:
                    return t.text or True
            return None
        got, ms = until(req["within"], probe)
        now = [t.text for t in tiles(req["station"], req["port"])]
        return {"ok": bool(got), "ms": ms, "tiles": now}
    if cmd == "station":
        def probe():
            for s in driver.find_elements(By.CSS_SELECTOR, "section.station"):
                if s.get_attribute("data-station") == req["station"] and \
                        s.get_attribute("data-state") == req["state"]:
                    return s.find_element(By.CSS_SELECTOR, ".station-state").text
            return None
        got, ms = until(req["within"], probe)
        return {"ok": bool(got), "ms": ms, "label": got}
    if cmd == "failure":
        def probe():
            phases = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#by-phase tbody tr")]
            addresses = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#by-address tbody tr")]
            ok = any(p.startswith(req["phase"] + " ") for p in phases) and \
                any(a.startswith(req["address"] + " ") for a in addresses)
            return (phases, addresses) if ok else None
        got, ms = until(req["within"], probe)
        return {"ok": bool(got), "ms": ms, "rows": got}
    if cmd == "hostile":
        names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".station-name")]
        images = len(driver.find_elements(By.TAG_NAME, "img"))
        try:
            driver.switch_to.alert
            alert = True
        except NoAlertPresentException:
            alert = False
        return {"ok": req["name"] in names and images == 0 and not alert, "names": names,
                "images": images, "alert": alert}
    if cmd == "csv":
        for f in os.listdir(downloads):
            os.remove(os.path.join(downloads, f))
        Select(driver.find_element(By.ID, "f-station")).select_by_value(req["station"])
        link = driver.find_element(By.ID, "csv")
        until(5, lambda: "station=" in (link.get_attribute("href") or ""))
        link.click()

        def done():
            names = [f for f in os.listdir(downloads) if f.endswith(".csv")]
            return names[0] if names else None
        name, ms = until(req.get("within", 10), done)
        if not name:
            return {"ok": False, "ms": ms, "error": "no download", "files": os.listdir(downloads)}
        with open(os.path.join(downloads, name), newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        shown, _ = until(5, lambda: len(driver.find_elements(By.CSS_SELECTOR, "#records tbody tr"))
                         == len(rows) or None)
        return {"ok": True, "ms": ms, "rows": rows, "shown": bool(shown)}
    if cmd == "search":
        box = driver.find_element(By.ID, "q")
        box.clear()
        box.send_keys(req["q"])
        driver.find_element(By.CSS_SELECTOR, "#search button").click()
        rows, ms = until(req.get("within", 5), lambda: [
            r.text for r in driver.find_elements(By.CSS_SELECTOR, "#history tbody tr")])
        return {"ok": bool(rows), "ms": ms, "rows": rows or []}
    if cmd == "source":
        # What the page shows, and the state it was given, as the browser fetches it.
        state = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/state').then(r => r.text()).then(done, e => done(String(e)));")
        return {"ok": True, "text": driver.find_element(By.TAG_NAME, "body").text,
                "html": driver.page_source, "state": state}
    if cmd == "screenshot":
        driver.find_element(By.TAG_NAME, "body").screenshot(req["path"])
        return {"ok": True}
    if cmd == "quit":
        if driver:
            driver.quit()
            driver = None
        return {"ok": True}
    return {"ok": False, "error": "unknown command " + cmd}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        try:
            answer = handle(req)
        except Exception as e:  # the test prints it; the driver goes on
            answer = {"ok": False, "error": type(e).__name__ + ": " + str(e)}
        print(json.dumps(answer), flush=True)
        if req["cmd"] == "quit":
            break
    if driver:
        driver.quit()


if __name__ == "__main__":
    main()
