#!/usr/bin/python3
"""End-to-end tests of `qmx serve` in a real browser: Debian's chromium,
headless, driven through chromium-driver, against the built-in simulator.

Usage: serve_browser_test.py BUILD_DIR [unittest names...]
Exits 77 (skipped) when chromium, chromedriver or selenium are missing.
"""
import atexit
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover
    webdriver = None

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "serve_scenario.json")
BUILD = os.environ.get("QMX_BINARY_DIR", "")
WAIT = 15  # seconds for anything the page should show


def find_browser():
    chromium = os.environ.get("QMX_CHROMIUM") or shutil.which("chromium") or shutil.which(
        "chromium-browser")
    driver = os.environ.get("QMX_CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


class Serve:
    """One `qmx serve` process on the simulator, on a port of its choosing."""

    def __init__(self, *extra, token=None, temp=None):
        self.temp = temp or tempfile.mkdtemp(prefix="qmx-serve-test-")
        scenario = ["--scenario", SCENARIO] if SCENARIO else []
        args = [os.path.join(BUILD, "qmx")] + scenario + ["--set",
                "Temp Directory=" + self.temp, "--set", "Log Directory=" + self.temp,
                # A controller that stops answering is noticed within a second.
                "--set", "Long Response Timeout=300"]
        args += SIM_FLAG
        args += ["serve", "--http", "127.0.0.1:0"]
        if token:
            args += ["--token", token]
        args += list(extra)
        self.token = token
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            raise RuntimeError("qmx serve did not start: %r %s" % (line, err))
        self.port = int(match.group(1))
        self.base = "http://127.0.0.1:%d/" % self.port
        # Keep reading what it prints, so that it never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def url(self, path=""):
        return self.base + path

    def request(self, path, body=None, headers=None, method=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url(path), data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if self.token:
            req.add_header("X-QMX-Token", self.token)
        for key, value in (headers or {}).items():
            req.add_header(key, value)
        try:
            with urllib.request.urlopen(req, timeout=20) as res:
                return res.status, res.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def sim_value(self, ident):
        status, body = self.request("api/sim/variable?id=" + ident)
        assert status == 200, body
        return json.loads(body)["value"]

    def stop(self, sig=signal.SIGINT, timeout=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def start_browser():
    chromium, driver = find_browser()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="qmx-chromium-")
    # A profile is a few megabytes: gone when the test process ends, whether
    # the browser was quit or not.
    atexit.register(shutil.rmtree, profile, ignore_errors=True)
    for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--window-size=1400,2000",
                 "--user-data-dir=" + profile,
                 # Nothing but the loopback resolves: a request for anything
                 # else would fail and still show in the network log below.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(flag)
    # Chromium refuses to start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    browser = webdriver.Chrome(service=Service(driver), options=options)
    browser.set_script_timeout(30)
    return browser


def requested_urls(browser):
    urls = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def posted_paths(browser):
    """The paths the page has POSTed to since the last look at the log."""
    paths = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            request = message["params"]["request"]
            if request["method"] == "POST":
                paths.append(urllib.parse.urlsplit(request["url"]).path)
    return paths


def wait_for(browser, what, timeout=WAIT, message=""):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda b: what(b), message)


def js(browser, script, *args):
    return browser.execute_script(script, *args)


def cell_text(browser, hex_id):
    return js(browser, "const c = document.querySelector('#var-' + arguments[0] + ' td.value');"
              "return c ? c.textContent : null;", hex_id)


def text_of(browser, selector):
    """The text of an element now (tables are redrawn as events come, so
    elements are looked up afresh each time)."""
    return js(browser, "const e = document.querySelector(arguments[0]);"
              "return e ? e.textContent : null;", selector)


def click(browser, selector):
    assert js(browser, "const e = document.querySelector(arguments[0]);"
              "if (!e) return false; e.click(); return true;", selector), selector


def confirm(browser):
    wait_for(browser, lambda b: b.find_element(By.ID, "confirm").is_displayed(),
             message="no confirmation asked")
    browser.find_element(By.ID, "confirm-ok").click()


ROWS = ["var-0x1000", "var-0x1001", "var-0x1104", "var-0x1200"]


def stale_rows(browser):
    return js(browser, "return [...document.querySelectorAll('#values tr.stale')]"
              ".map(r => r.id).sort()")


class PageTest(unittest.TestCase):
    """The page against a simulator, with no token (loopback)."""

    @classmethod
    def setUpClass(cls):
        cls.serve = Serve()
        cls.browser = start_browser()
        cls.browser.get(cls.serve.url())
        wait_for(cls.browser, lambda b: js(b, "return window.qmx && qmx.events > 0"),
                 message="no events reached the page")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.save_screenshot(os.path.join(BUILD, "serve-page.png"))
        finally:
            cls.browser.quit()
            cls.serve.stop()

    def test_page_loads_identification_and_nothing_from_outside(self):
        b = self.browser
        wait_for(b, lambda b: "QMX-200" in b.find_element(By.ID, "ident").text)
        self.assertIn("Revision", b.find_element(By.ID, "ident").text)
        self.assertTrue(b.find_element(By.ID, "simulated").is_displayed())
        self.assertEqual(b.find_element(By.ID, "simulated").text, "(simulated controller)")
        self.assertIn("115200", b.find_element(By.ID, "port").text)
        urls = requested_urls(b)
        self.assertTrue(any(u.endswith("/dygraph.min.js") for u in urls), urls)
        # The browser's own pages (chrome://, about:, data:) are not requests.
        outside = [u for u in urls if re.match(r"^(https?|wss?|ftp)://", u) and
                   not u.startswith(self.serve.base)]
        self.assertEqual(outside, [], "requests that left the machine")
        errors = [e for e in b.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], "script errors on the page: %s" % [e["message"] for e in errors])

    def test_trace_lists_the_polls_with_round_trips_and_leaves_the_log_off(self):
        b = self.browser
        wait_for(b, lambda b: re.search(r"rx 0x4104 .*\(\d+ us\)", b.find_element(By.ID, "trace").text),
                 message="no list answers with round trips in the trace")
        # The frames come from the library's frame tap: supervision keeps the
        # log off, and the server no longer switches it back on.
        log = os.path.join(self.serve.temp, "qmx.log")

        def traced():
            if not os.path.exists(log):
                return 0
            with open(log, errors="replace") as f:
                return sum(" tx: " in line for line in f)

        before = traced()
        shown = js(b, "return qmx.traceLines.length")
        # More frames reach the page's trace, and none of them the log.
        wait_for(b, lambda b: js(b, "return qmx.traceLines.length") > shown + 5,
                 message="the trace did not grow")
        self.assertEqual(traced(), before)

    def test_table_shows_scenario_values_and_counter_rises(self):
        b = self.browser
        wait_for(b, lambda b: cell_text(b, "0x1200") == "1234")
        row = text_of(b, "#var-0x1200")
        self.assertIn("Firmware build", row)
        self.assertIn("UInt16", row)
        first = int(wait_for(b, lambda b: cell_text(b, "0x1000")))
        # The counter steps every 100 ms and supervision polls twice a second:
        # the cell moves on several times while we watch.
        seen = {first}
        deadline = time.time() + WAIT
        while len(seen) < 4 and time.time() < deadline:
            seen.add(int(cell_text(b, "0x1000")))
            time.sleep(0.05)
        self.assertGreaterEqual(len(seen), 4, seen)
        self.assertGreater(max(seen), first)
        self.assertEqual(sorted(seen), sorted(seen, key=lambda v: v))  # numbers, not text
        # The sine changes and its age restarts.
        sine = cell_text(b, "0x1001")
        wait_for(b, lambda b: cell_text(b, "0x1001") != sine)
        age = text_of(b, "#var-0x1001 td.age")
        self.assertRegex(age, r"^\d+\.\d s$")
        self.assertLess(float(age.split()[0]), 2.0)
        # The age is the time since the last read, not since the last change:
        # the firmware build never changes and stays young while it is read.
        # Measures a period: 2.5 s after loading, a value that was not read
        # again would show an age over 1.5 s.
        loaded = js(b, "return performance.now()")
        if loaded < 2500:
            time.sleep((2500 - loaded) / 1000)
        for _ in range(3):
            age = text_of(b, "#var-0x1200 td.age")
            self.assertLess(float(age.split()[0]), 1.5, age)
            self.assertNotIn("stale", js(b, "return document.getElementById('var-0x1200')"
                                          ".className"))
            time.sleep(0.3)

    def write(self, ident, value, type_="", confirmation=None):
        """Writes through the form; confirmation: the text the dialog must
        show, or None when the value must be refused before any dialog."""
        b = self.browser
        for field, text in (("write-id", ident), ("write-value", value)):
            element = b.find_element(By.ID, field)
            element.clear()
            element.send_keys(text)
        js(b, "document.getElementById('write-type').value = arguments[0]", type_)
        js(b, "document.getElementById('write-result').textContent = ''")
        posted_paths(b)
        b.find_element(By.ID, "write-button").click()
        if confirmation is None:
            wait_for(b, lambda b: b.find_element(By.ID, "write-result").text)
            self.assertFalse(b.find_element(By.ID, "confirm").is_displayed(),
                             "a confirmation for a refused value")
            self.assertEqual(posted_paths(b), ["/api/check"], "a refused value was sent")
        else:
            wait_for(b, lambda b: b.find_element(By.ID, "confirm").is_displayed(),
                     message="no confirmation asked")
            self.assertEqual(b.find_element(By.ID, "confirm-text").text, confirmation)
            b.find_element(By.ID, "confirm-ok").click()
            wait_for(b, lambda b: b.find_element(By.ID, "write-result").text)
            self.assertEqual(posted_paths(b), ["/api/check", "/api/write"])
        return b.find_element(By.ID, "write-result")

    def test_write_reaches_the_simulator_and_strict_check_refuses(self):
        b = self.browser
        wait_for(b, lambda b: cell_text(b, "0x1104") == "300")
        cases = [
            # value, type, the confirmation (None: refused at once), held afterwards
            ("450", "", "0x1104 Setpoint (UInt16): 300 \u2192 450", "450"),
            ("70000", "", None, "450"),   # out of range for UInt16
            ("12abc", "", None, "450"),   # not a number
            ("2", "Bool", None, "450"),   # checked as the type named, not the one read
            ("0x10", "UInt16", "0x1104 Setpoint (UInt16): 450 \u2192 16", "16"),
        ]
        for value, type_, confirmation, held in cases:
            with self.subTest(value=value):
                result = self.write("0x1104", value, type_, confirmation)
                accepted = confirmation is not None
                self.assertEqual("ok" in result.get_attribute("class"), accepted, result.text)
                self.assertEqual(self.serve.sim_value("0x1104"), held)
                if not accepted:
                    self.assertIn(type_ or "UInt16", result.text)
        wait_for(b, lambda b: cell_text(b, "0x1104") == "16")
        # A read-only variable: the check passes, the controller refuses with
        # its exception, by name.
        result = self.write("0x1200", "1", "", "0x1200 Firmware build (UInt16): 1234 \u2192 1")
        self.assertIn("bad", result.get_attribute("class"))
        self.assertRegex(result.text, r"exception \d+, [a-z ]+")
        self.assertEqual(self.serve.sim_value("0x1200"), "1234")

    def test_acknowledge_changes_the_alarm_state(self):
        b = self.browser
        row = "#alarms-pending tr[data-number='42']"
        wait_for(b, lambda b: text_of(b, row + " td.state") == "Occurred")
        click(b, row + " button.ack")
        confirm(b)
        wait_for(b, lambda b: text_of(b, row + " td.state") == "Ack'ed",
                 message="alarm 42 still not acknowledged")
        # The other alarm is untouched.
        self.assertEqual(text_of(b, "#alarms-pending tr[data-number='17'] td.state"), "Occurred")
        # Cancelling a confirmation does nothing.
        click(b, "#delete-history")
        wait_for(b, lambda b: b.find_element(By.ID, "confirm").is_displayed())
        click(b, "#confirm-cancel")
        time.sleep(0.5)
        self.assertEqual(js(b, "return document.querySelectorAll('#alarms-history tbody tr')"
                            ".length"), 1)

    def test_trend_receives_records_and_csv_holds_them(self):
        b = self.browser
        wait_for(b, lambda b: b.find_elements(By.CSS_SELECTOR, "#var-0x1001 input.pick"))
        click(b, "#var-0x1001 input.pick")
        js(b, "document.getElementById('trend-counter').value = '4096'")
        b.find_element(By.ID, "trend-start").click()
        wait_for(b, lambda b: js(b, "return qmx.records.length") >= 8,
                 message="no trend records reached the page")
        # While the data set runs, the trend's records and the reads in between
        # keep every value live.
        self.assertEqual(stale_rows(b), [])
        values = js(b, "return qmx.records.map(r => r.v[0])")
        self.assertTrue(all(-0.01 <= v <= 100.01 for v in values), values)
        self.assertGreater(max(values) - min(values), 1.0, "the sine does not move")
        self.assertTrue(js(b, "return qmx.chart !== null && qmx.chart.numRows() > 1"))
        # The legend sits beside the plot, not on it, and names the real value.
        boxes = js(b, "const r = (s) => document.querySelector(s).getBoundingClientRect();"
                   "const p = r('#chart canvas'), l = r('#chart-legend');"
                   "return {plot: [p.left, p.top, p.right, p.bottom],"
                   " legend: [l.left, l.top, l.right, l.bottom],"
                   " inside: !!document.querySelector('#chart #chart-legend, #chart .dygraph-legend')};")
        plot, legend = boxes["plot"], boxes["legend"]
        self.assertFalse(boxes["inside"])
        self.assertTrue(legend[0] >= plot[2] or legend[1] >= plot[3], boxes)
        self.assertGreater(legend[2] - legend[0], 0, boxes)

        def legend_and_chart():
            return js(b, "const last = qmx.chart.numRows() - 1;"
                      "return {legend: document.querySelector('#chart-legend .legend-value')"
                      ".textContent, label: document.getElementById('chart-legend').textContent,"
                      " real: qmx.chartRaw[last][1],"
                      " shown: [...Array(last + 1).keys()].map(i => qmx.chart.getValue(i, 1)),"
                      " axis: qmx.chart.yAxisRange()};")
        now = legend_and_chart()
        self.assertIn("0x1001 Flow (sine): ", now["label"])
        self.assertAlmostEqual(float(now["legend"]), now["real"], places=3)
        self.assertGreater(now["axis"][1], 1.5, "the real scale runs to the sine's top")
        # The normalised view: each curve from 0 to 1, the legend still real.
        click(b, "#trend-normalise")
        wait_for(b, lambda b: js(b, "return qmx.chart.yAxisRange()[1]") < 1.5)
        now = legend_and_chart()
        self.assertTrue(all(0.0 <= v <= 1.0 for v in now["shown"]), now["shown"])
        self.assertAlmostEqual(min(now["shown"]), 0.0)
        self.assertAlmostEqual(max(now["shown"]), 1.0)
        self.assertAlmostEqual(float(now["legend"]), now["real"], places=3)
        self.assertGreater(now["real"], 1.0, "the legend shows the scaled value")
        self.assertRegex(now["label"], r"\(-?[0-9.]+ … [0-9.]+\)")
        click(b, "#trend-normalise")
        wait_for(b, lambda b: js(b, "return qmx.chart.yAxisRange()[1]") > 1.5)
        self.assertEqual(stale_rows(b), [])
        # Pause keeps the chart where it is while records go on coming.
        b.find_element(By.ID, "trend-pause").click()
        rows = js(b, "return qmx.chart.numRows()")
        count = js(b, "return qmx.records.length")
        wait_for(b, lambda b: js(b, "return qmx.records.length") > count + 2)
        self.assertEqual(js(b, "return qmx.chart.numRows()"), rows)
        b.find_element(By.ID, "trend-pause").click()
        csv = b.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch('api/trend.csv').then(r => r.text()).then(done);")
        lines = csv.strip().split("\n")
        self.assertEqual(lines[0], "time,record,0x1001")
        self.assertGreaterEqual(len(lines) - 1, count)
        self.assertRegex(lines[1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,0,[-0-9.e]+$")
        b.find_element(By.ID, "trend-stop").click()
        wait_for(b, lambda b: not js(b, "return qmx.trend.active"))
        # The table goes on with the supervision after the trend.
        counter = int(cell_text(b, "0x1000"))
        wait_for(b, lambda b: int(cell_text(b, "0x1000")) > counter)

    def test_z_stopped_simulator_shows_link_down(self):
        b = self.browser
        wait_for(b, lambda b: b.find_element(By.ID, "link-text").text == "link up")
        wait_for(b, lambda b: stale_rows(b) == [], message="live values look stale")
        for button, back in (("sim-power", "Switch on"), ("sim-cable", "Plug the cable in")):
            with self.subTest(button=button):
                b.find_element(By.ID, button).click()
                wait_for(b, lambda b: b.find_element(By.ID, button).text == back)
                wait_for(b, lambda b: b.find_element(By.ID, "link-text").text == "link down",
                         message="the page does not show the lost link")
                # Every value looks stale and says why; none keeps looking live.
                wait_for(b, lambda b: stale_rows(b) == ROWS, message="values still look live")
                self.assertRegex(js(b, "return document.querySelector('#var-0x1000 td.value')"
                                    ".title"), r"^link down: last read \d")
                counter = cell_text(b, "0x1000")
                b.find_element(By.ID, button).click()
                wait_for(b, lambda b: b.find_element(By.ID, "link-text").text == "link up",
                         timeout=30, message="the link does not come back")
                wait_for(b, lambda b: cell_text(b, "0x1000") != counter)
                wait_for(b, lambda b: stale_rows(b) == [], message="values still look stale")
                self.assertEqual(js(b, "return document.querySelector('#var-0x1000 td.value')"
                                    ".title"), "")
        stats = b.find_element(By.ID, "stats").text
        self.assertIn("exchanges", stats)
        self.assertIn("round trip median", stats)


class EvilPage(http.server.BaseHTTPRequestHandler):
    """A page of another origin that tries to drive the controller."""
    target = ""

    def do_GET(self):
        page = ("<html><body><form id=f method=post action='%sapi/write' "
                "enctype='text/plain'><input name='{\"id\":\"0x1104\",\"value\":\"9\",\"x\":\"' "
                "value='\"}'></form><script>"
                "fetch('%sapi/write',{method:'POST',mode:'no-cors',"
                "headers:{'Content-Type':'text/plain'},"
                "body:JSON.stringify({id:'0x1104',value:'8'})}).then(()=>{window.sent=1;"
                "document.getElementById('f').submit();},()=>{window.sent=2;});"
                "</script></body></html>") % (self.target, self.target)
        body = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class AccessTest(unittest.TestCase):
    """The token and the same-origin rule."""

    TOKEN = "s3cret-for-the-test"

    def test_requests_without_the_token_are_refused(self):
        serve = Serve(token=self.TOKEN)
        serve_token = serve.token
        try:
            serve.token = None
            for path in ("", "api/state", "api/events", "app.js", "api/trend.csv"):
                with self.subTest(path=path):
                    status, _ = serve.request(path)
                    self.assertEqual(status, 401)
            status, _ = serve.request("api/write", {"id": "0x1104", "value": "5"})
            self.assertEqual(status, 401)
            status, _ = serve.request("?token=wrong")
            self.assertEqual(status, 401)
            serve.token = serve_token
            self.assertEqual(serve.sim_value("0x1104"), "300")
            # The page opened with the token works, and its actions too.
            browser = start_browser()
            try:
                browser.get(serve.url("?token=" + self.TOKEN))
                wait_for(browser, lambda b: cell_text(b, "0x1104") == "300")
                self.assertNotIn("token", browser.current_url)
                status = browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "fetch('api/state').then(r => done(r.status));")
                self.assertEqual(status, 200)
                result = browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "fetch('api/write', {method: 'POST', headers: {'Content-Type': "
                    "'application/json'}, body: JSON.stringify({id: '0x1104', value: '5'})})"
                    ".then(r => done(r.status));")
                self.assertEqual(result, 401, "an action without the token header")
                result = browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "fetch('api/write', {method: 'POST', headers: {'Content-Type': "
                    "'application/json', 'X-QMX-Token': qmx.token}, "
                    "body: JSON.stringify({id: '0x1104', value: '5'})}).then(r => done(r.status));")
                self.assertEqual(result, 200)
                self.assertEqual(serve.sim_value("0x1104"), "5")
            finally:
                browser.quit()
        finally:
            serve.stop()

    def test_cross_origin_posts_are_refused(self):
        serve = Serve()
        evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EvilPage)
        EvilPage.target = serve.base
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        browser = start_browser()
        try:
            # The user has the page open, then visits another site.
            browser.get(serve.url())
            wait_for(browser, lambda b: cell_text(b, "0x1104") == "300")
            browser.get("http://127.0.0.1:%d/" % evil.server_address[1])
            wait_for(browser, lambda b: "api/write" in b.current_url or
                     js(b, "return window.sent || 0"), message="the other page did not post")
            # After the fetch the page submits its form: the browser shows
            # the server's answer to it.
            wait_for(browser, lambda b: "api/write" in b.current_url,
                     message="the other page's form post was not answered")
            self.assertEqual(serve.sim_value("0x1104"), "300")
            # The other page's posts did reach the server, and were refused.
            posts, statuses = set(), {}
            for entry in browser.get_log("performance"):
                message = json.loads(entry["message"])["message"]
                params = message.get("params", {})
                if message.get("method") == "Network.requestWillBeSent":
                    request = params["request"]
                    if request["url"] == serve.url("api/write") and request["method"] == "POST":
                        posts.add(params["requestId"])
                if message.get("method") == "Network.responseReceived":
                    statuses[params["requestId"]] = params["response"]["status"]
            self.assertGreaterEqual(len(posts), 1, "the other page sent nothing")
            answered = [statuses[p] for p in posts if p in statuses]
            self.assertTrue(answered, "no answer seen to the other page's posts")
            self.assertTrue(all(code in (403, 415) for code in answered), answered)
            cases = [
                # headers, expected status
                ({"Origin": "http://evil.example"}, 403),
                ({"Origin": "http://127.0.0.1:1"}, 403),
                ({"Sec-Fetch-Site": "cross-site"}, 403),
                ({"Host": "evil.example"}, 403),                    # a rebound name
                ({"Content-Type": "text/plain"}, 415),
                ({"Origin": serve.base.rstrip("/")}, 200),
            ]
            for headers, expected in cases:
                with self.subTest(headers=headers):
                    status, body = serve.request("api/write", {"id": "0x1104", "value": "301"},
                                                 headers)
                    self.assertEqual(status, expected, body)
            self.assertEqual(serve.sim_value("0x1104"), "301")
            status, _ = serve.request("api/write", method="GET")
            self.assertIn(status, (404, 405))
        finally:
            browser.quit()
            evil.shutdown()
            serve.stop()


class CommandLineTest(unittest.TestCase):
    """The command's options, over plain HTTP (no browser)."""

    def run_qmx(self, *args, timeout=20):
        return subprocess.run([os.path.join(BUILD, "qmx")] + SIM_FLAG +
                              ["--scenario", SCENARIO] + list(args),
                              capture_output=True, text=True, timeout=timeout)

    def test_refused_addresses_and_a_port_in_use(self):
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            cases = [
                (["serve", "--http", "127.0.0.1"], 2, "ADDRESS:PORT"),
                (["serve", "--http", "127.0.0.1:99999"], 2, "ADDRESS:PORT"),
                (["serve", "--http", "127.0.0.1:0", "--token", 'x"><script>'], 2, "--token"),
                (["serve", "--http", "127.0.0.1:%d" % taken.getsockname()[1]], 1,
                 "cannot listen"),
            ]
            for args, code, words in cases:
                with self.subTest(args=args):
                    result = self.run_qmx(*args)
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertIn(words, result.stderr)
        finally:
            taken.close()

    def test_another_address_gets_a_generated_token(self):
        process = subprocess.Popen([os.path.join(BUILD, "qmx")] + SIM_FLAG +
                                   ["--scenario", SCENARIO, "serve", "--http", "0.0.0.0:0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = process.stdout.readline()
            match = re.search(r"http://0\.0\.0\.0:(\d+)/\?token=([0-9a-f]{32})", line)
            self.assertTrue(match, line)
            self.assertIn("token was generated", process.stdout.readline())
            base = "http://127.0.0.1:%s/" % match.group(1)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(base + "api/state", timeout=10)
            self.assertEqual(refused.exception.code, 401)
            req = urllib.request.Request(base + "api/state",
                                         headers={"X-QMX-Token": match.group(2)})
            with urllib.request.urlopen(req, timeout=10) as res:
                self.assertEqual(res.status, 200)
        finally:
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(timeout=15), 130)

    def test_watch_and_labels_choose_the_table(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as labels:
            labels.write("# id name\n0x1104 Pump setpoint\n4096;Strokes\n")
        serve = Serve("--watch", "0x1104", "0x1000", "--labels", labels.name)
        try:
            deadline = time.time() + WAIT
            while True:
                state = json.loads(serve.request("api/state")[1])
                rows = {v["hex"]: (v["name"], v.get("value")) for v in state["variables"]}
                # Values are typed: a counter at 0 has been read as well.
                if all(value not in (None, "") for _, value in rows.values()) or \
                        time.time() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual({k: name for k, (name, _) in rows.items()},
                             {"0x1104": "Pump setpoint", "0x1000": "Strokes"})
            self.assertEqual(rows["0x1104"][1], 300)
        finally:
            serve.stop()
            os.unlink(labels.name)
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as bad:
            bad.write("0x1104 fine\nnot-an-id name\n")
        result = self.run_qmx("serve", "--http", "127.0.0.1:0", "--labels", bad.name)
        os.unlink(bad.name)
        self.assertEqual(result.returncode, 2)
        self.assertIn("line 2", result.stderr)


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_stops_the_trend_closes_the_recording_and_exits_130(self):
        serve = Serve()
        try:
            status, body = serve.request("api/trend/start",
                                         {"counter": "0x1000", "channels": ["0x1001"]})
            self.assertEqual(status, 200, body)
            deadline = time.time() + WAIT
            while time.time() < deadline:
                state = json.loads(serve.request("api/state")[1])
                if state["trend"]["records"] >= 5:
                    break
                time.sleep(0.1)
            self.assertGreaterEqual(state["trend"]["records"], 5)
        finally:
            code = serve.stop(signal.SIGINT)
        self.assertEqual(code, 130)
        recording = os.path.join(serve.temp, "vantdm.dat")
        self.assertTrue(os.path.exists(recording))
        self.assertGreater(os.path.getsize(recording), 0)


def main():
    global BUILD, SIM_FLAG
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    BUILD = sys.argv[1]
    chromium, driver = find_browser()
    if webdriver is None or not chromium or not driver:
        print("skipped: needs chromium, chromium-driver and python3-selenium")
        return 77
    # The simulator runs only when asked for, in tools that have the flag.
    help_text = subprocess.run([os.path.join(BUILD, "qmx"), "--help"], capture_output=True,
                               text=True).stdout
    SIM_FLAG = ["--sim"] if re.search(r"--sim\b", help_text) else []
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names, sys.modules[__name__]) if names else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


SIM_FLAG = []

if __name__ == "__main__":
    sys.exit(main())
