#!/usr/bin/env python3
"""The dashboard in a real browser, over what the example program reported.

    serviceBrowserTest.py --service PATH --example PATH --source DIR
                          [--screenshot PNG]

Starts vorlan-service on a free loopback port with a fresh SQLite database,
runs the example program against it as scripts/runExample.sh runs it against
the test service, then opens the dashboard in headless Chromium with the
token and checks that the page draws every chart without a console error
and shows what the database holds, which is what the example reported.
Then a wrong token: the page says so, and the API answers 401.

--screenshot PNG, or VORLAN_DASHBOARD_SCREENSHOT=1 in the environment (which
writes doc/dashboard.png in the source directory), saves the dashboard as
the first test leaves it. Exits 77 (skipped) when chromium or chromedriver
is missing.
"""
import argparse
import base64
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

SKIPPED = 77
TOKEN = "browser-test-token"
CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"
CHARTS = ["recordsChart", "installationsChart", "featuresChart",
          "exceptionsChart", "versionsChart", "systemsChart"]
# How long the page and the programs may take before the test gives up on
# them; a guard against hanging, not a measure.
PATIENCE = 60

args = None


def find_browser():
    """chromium and chromedriver, or the reason they cannot be had."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium:
        return None, None, "chromium is not installed"
    if not driver:
        return None, None, "chromedriver (chromium-driver) is not installed"
    return chromium, driver, None


class Service:
    """vorlan-service on a port it picks, with a database in `directory`."""

    def __init__(self, program, directory):
        self.db = os.path.join(directory, "db.sqlite")
        self.log = open(os.path.join(directory, "service.log"), "w+")
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0", "--db", "sqlite:" + self.db,
             "--token", TOKEN, "--chart-js", CHART_JS],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        lines = queue.Queue()

        def read():
            for line in self.process.stdout:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        self.host = self.port = None
        while self.port is None:
            try:
                line = lines.get(timeout=PATIENCE)
            except queue.Empty:
                line = None
            if line is None:
                said = self.output()
                self.stop()
                raise RuntimeError("vorlan-service did not say where it listens:\n"
                                   + said)
            words = line.split()
            if len(words) == 3 and words[0] == "listening":
                self.host, self.port = words[1], int(words[2])
        self.url = "http://%s:%d" % (self.host, self.port)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def get(url, token):
    """The status and the body of a GET, with the token as a Bearer header."""
    request = urllib.request.Request(url)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="serviceBrowserTest.")
        cls.service = Service(args.service, cls.tmp.name)
        try:
            # A fresh work directory: the library's files start from nothing.
            example = subprocess.run(
                [args.example, os.path.join(cls.tmp.name, "work"),
                 "127.0.0.1", str(cls.service.port)],
                capture_output=True, text=True, timeout=PATIENCE)
            if example.returncode != 0:
                raise RuntimeError("the example failed (%d):\n%s%s" % (
                    example.returncode, example.stdout, example.stderr))
            cls.driver = cls.start_browser()
        except BaseException:
            cls.service.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.service.stop()
        cls.tmp.cleanup()

    @classmethod
    def start_browser(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService
        chromium, driver, _ = find_browser()
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--hide-scrollbars",
                     "--user-data-dir=" + os.path.join(cls.tmp.name, "profile")]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        return webdriver.Chrome(service=DriverService(executable_path=driver),
                                options=options)

    def database(self, sql, *parameters):
        connection = sqlite3.connect("file:%s?mode=ro" % self.service.db, uri=True)
        try:
            return connection.execute(sql, parameters).fetchall()
        finally:
            connection.close()

    def open_page(self, token):
        """Opens /?token=T and waits for the page to settle; its state."""
        from selenium.webdriver.support.ui import WebDriverWait
        self.driver.get("%s/?token=%s" % (self.service.url, token))
        WebDriverWait(self.driver, PATIENCE).until(
            lambda d: d.execute_script("return document.body.dataset.state")
            in ("ready", "empty", "error"))
        return self.driver.execute_script("return document.body.dataset.state")

    def console_errors(self):
        return [e for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE"]

    def shown(self):
        """What each chart draws, its data-total, and the page's figures."""
        return self.driver.execute_script("""
          const charts = {};
          for (const id of arguments[0]) {
            const canvas = document.getElementById(id);
            const chart = Chart.getChart(canvas);
            charts[id] = chart ? {
              total: Number(canvas.dataset.total),
              labels: chart.data.labels,
              datasets: chart.data.datasets.map((d) => ({label: d.label, data: d.data})),
            } : null;
          }
          const figures = {};
          for (const td of document.querySelectorAll('[data-figure]'))
            figures[td.dataset.figure] = td.textContent;
          const features = {};
          for (const row of document.querySelectorAll('#featuresTable tbody tr[data-feature]'))
            features[row.dataset.feature] = [...row.cells].map((c) => c.textContent);
          return {charts, figures, features,
                  product: document.getElementById('product').value,
                  address: window.location.href};
        """, CHARTS)

    def test_1_the_dashboard_shows_what_the_example_reported(self):
        state = self.open_page(TOKEN)
        page = self.shown()
        self.assertEqual(state, "ready", self.driver.find_element("id", "message").text)
        self.assertEqual(self.console_errors(), [])
        # The token leaves the address once the script has kept it.
        self.assertNotIn("token", page["address"])
        for id in CHARTS:
            self.assertIsNotNone(page["charts"][id], id + " has no Chart.js chart")

        product = int(page["product"])
        where = " FROM records WHERE product_id = ?"
        # What the example reports (examples/example.c): the application's
        # start and stop, a login and a logout, its description, the
        # "Export" feature's start and stop, and exception E1001.
        by_type = dict(self.database(
            "SELECT type, COUNT(*)" + where + " GROUP BY type", product))
        self.assertEqual(by_type, {"RecordFeatureStart": 2, "RecordFeatureEnd": 2,
                                   "RecordLogIn": 1, "RecordLogOut": 1,
                                   "RecordSystemInfo": 1, "RecordException": 1})
        records = sum(by_type.values())

        # The page shows what the database holds.
        self.assertEqual(page["figures"]["records"], str(records))
        chart = page["charts"]["recordsChart"]
        self.assertEqual(chart["total"], records)
        self.assertEqual({d["label"]: sum(d["data"]) for d in chart["datasets"]},
                         by_type)

        installation_days = self.database(
            "SELECT COUNT(DISTINCT kvaid || '/' || (client_time / 86400))" + where,
            product)[0][0]
        self.assertEqual(page["charts"]["installationsChart"]["total"],
                         installation_days)

        features = dict(self.database(
            "SELECT code, COUNT(*)" + where + " AND type = 'RecordFeatureStart'"
            " GROUP BY code", product))
        self.assertEqual(features, {"APPLICATION": 1, "Export": 1})
        chart = page["charts"]["featuresChart"]
        self.assertEqual(dict(zip(chart["labels"], chart["datasets"][0]["data"])),
                         features)
        self.assertEqual({code: int(cells[1]) for code, cells
                          in page["features"].items()}, features)
        # Each start has its stop: a median duration, not a dash.
        for code, cells in page["features"].items():
            self.assertRegex(cells[2], r"^\d+(\.\d)? (s|min|h|days)$", code)

        exceptions = dict(self.database(
            "SELECT code, COUNT(*)" + where + " AND type = 'RecordException'"
            " GROUP BY code", product))
        self.assertEqual(exceptions, {"E1001": 1})
        chart = page["charts"]["exceptionsChart"]
        self.assertEqual(dict(zip(chart["labels"], chart["datasets"][0]["data"])),
                         exceptions)

        for id, column in [("versionsChart", "app_version"),
                           ("systemsChart", "operating_system")]:
            held = dict(self.database(
                "SELECT %s, COUNT(DISTINCT kvaid)" % column + where +
                " AND type = 'RecordSystemInfo' GROUP BY %s" % column, product))
            chart = page["charts"][id]
            self.assertEqual(dict(zip(chart["labels"], chart["datasets"][0]["data"])),
                             held, id)
            self.assertEqual(chart["total"], 1, id)

        cached = self.database("SELECT COUNT(*)" + where + " AND cached != 0",
                               product)[0][0]
        self.assertEqual(page["figures"]["cachedRecords"], str(cached))

        screenshot = args.screenshot
        if os.environ.get("VORLAN_DASHBOARD_SCREENSHOT") == "1":
            screenshot = os.path.join(args.source, "doc", "dashboard.png")
        if screenshot:
            # The whole page, below the window's edge too.
            shot = self.driver.execute_cdp_cmd(
                "Page.captureScreenshot",
                {"format": "png", "captureBeyondViewport": True})
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))

    def test_2_a_wrong_token_is_refused(self):
        self.assertEqual(get(self.service.url + "/api/products", TOKEN)[0], 200)
        for token in ["wrong", "", None]:
            self.assertEqual(get(self.service.url + "/api/products", token)[0], 401,
                             token)
        state = self.open_page("wrong")
        self.assertEqual(state, "error")
        message = self.driver.find_element("id", "message")
        self.assertTrue(message.is_displayed())
        self.assertIn("Wrong or missing token", message.text)
        self.assertFalse(self.driver.find_element("id", "charts").is_displayed())


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", required=True, help="vorlan-service")
    parser.add_argument("--example", required=True, help="vorlan-example")
    parser.add_argument("--source", required=True, help="the source directory")
    parser.add_argument("--screenshot", help="save the dashboard here (PNG)")
    args, rest = parser.parse_known_args()
    _, _, missing = find_browser()
    if missing:
        print("skipped: " + missing)
        return SKIPPED
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
