#!/usr/bin/env python3
"""devcloud's dashboard in a real browser (headless Chromium through chromedriver).

devcloud is started with a user, an account, a board that sends readings through the library (board-road on
the simulated board), a second device that was never activated, a catalog entry for the board's sensor, and a
rule. The browser, in a zone of its own (UTC+05:30), logs in, sees no chart before it picks the board, watches
the chart gain a reading the library sends, with its axes titled by unit and zone, sees the alert the rule
raises, and checks the thinning and the counts of a long window, a wrong password, an expired token and a
phone-sized screen. A third devcloud holds one device with two sensors of different units: it is picked by
itself, and each unit has its own axis.

    dashboard_test.py --devcloud PATH --board-road PATH --artefacts DIR

Exits 77 (skipped) when Chromium, chromedriver, Selenium, certutil or Chart.js is not installed.
"""
import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
REFRESH_SECONDS = 3  # the page's polling period
TOKEN_SECONDS = 6  # lifetime of the tokens of the second devcloud
ZONE = "Asia/Kolkata"  # the browser's zone: UTC+05:30 all year, so the page must show the offset it uses
ZONE_OFFSET_SECONDS = 5 * 3600 + 30 * 60
USER = "grower@telora.test"
BOARD = "greenhouse-board"
SPARE = "spare-board"

ARGS = None  # command line, set in main()


class Devcloud:
    """One devcloud on a free loopback port, with its own data directory, a user and an account."""

    def __init__(self, binary, work, token_lifetime=None):
        self.binary = binary
        self.work = work
        self.data = os.path.join(work, "devcloud-data")
        self.password = secrets.token_urlsafe(18)
        subprocess.run([binary, "--data", self.data, "--add-user", USER], input=self.password + "\n",
                       text=True, check=True, capture_output=True)
        added = subprocess.run([binary, "--data", self.data, "--add-account", USER, "--account-name", "Greenhouse"],
                               text=True, check=True, capture_output=True)
        self.account = json.loads(added.stdout)
        command = [binary, "--port", "0", "--data", self.data, "--config", os.path.join(work, "config.json")]
        if token_lifetime is not None:
            command += ["--token-lifetime", str(token_lifetime)]
        self.log = open(os.path.join(work, "devcloud.log"), "w+")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = self._wait_for_port()
        self.ca = ssl.create_default_context(cafile=os.path.join(self.data, "ca.pem"))
        self.url = "https://127.0.0.1:%d/" % self.port

    def _wait_for_port(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(r"^listening on 127\.0\.0\.1:(\d+)$", self.log.read(), re.M)
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.log.seek(0)
        raise RuntimeError("devcloud did not start:\n" + self.log.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.log.close()

    def request(self, method, path, body=None, token=None):
        """One call over TLS that trusts devcloud's own CA only; returns (status, headers, raw body)."""
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ca, timeout=20)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            headers["Authorization"] = "Bearer " + token
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = connection.getresponse()
        answer = (response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
        connection.close()
        return answer

    def call(self, method, path, body=None, token=None, expect=(200, 201)):
        status, _, raw = self.request(method, path, body, token)
        if status not in expect:
            raise AssertionError("%s %s answered %d: %s" % (method, path, status, raw[:300]))
        return json.loads(raw) if raw else None

    def log_in(self):
        return self.call("POST", "/v1/api/auth/token", {"username": USER, "password": self.password})["token"]

    def add_catalog_entry(self, token, dimension, unit, data_type="Number"):
        self.call("POST", "/v1/api/accounts/%s/cmpcatalog" % self.account["id"],
                  {"dimension": dimension, "version": "1.0", "type": "sensor", "dataType": data_type,
                   "format": "float", "measureunit": unit, "display": "timeSeries"}, token)

    def add_board(self, token, device_id, components):
        """Creates and activates a device and registers its components [(cid, name, type)]; its device token."""
        devices = "/v1/api/accounts/%s/devices" % self.account["id"]
        self.call("POST", devices, {"deviceId": device_id, "gatewayId": device_id, "name": device_id}, token)
        device_token = self.call("PUT", "%s/%s/activation" % (devices, device_id),
                                 {"activationCode": self.account["activationCode"]}, token)["deviceToken"]
        for cid, name, component_type in components:
            self.call("POST", "%s/%s/components" % (devices, device_id),
                      {"cid": cid, "name": name, "type": component_type}, device_token)
        return device_token

    def submit(self, device_token, device_id, readings):
        """Readings [(cid, ms, value)] in one submission, with the device's token."""
        body = {"on": readings[-1][1], "accountId": self.account["id"],
                "data": [{"componentId": cid, "on": on, "value": repr(value)} for cid, on, value in readings]}
        self.call("POST", "/v1/api/accounts/%s/devices/%s/data" % (self.account["id"], device_id), body,
                  token=device_token)


def trust_store(clouds, home):
    """A browser home whose NSS store trusts the devclouds' CAs, as a user would set it up (see docs/devcloud.md)."""
    store = os.path.join(home, ".pki", "nssdb")
    os.makedirs(store, mode=0o700)
    subprocess.run(["certutil", "-d", "sql:" + store, "-N", "--empty-password"], check=True, capture_output=True)
    for index, cloud in enumerate(clouds):
        subprocess.run(["certutil", "-d", "sql:" + store, "-A", "-t", "C,,", "-n", "devcloud-%d" % index, "-i",
                        os.path.join(cloud.data, "ca.pem")], check=True, capture_output=True)


def start_browser(clouds, home):
    trust_store(clouds, home)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1000",
                 "--user-data-dir=" + os.path.join(home, "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox cannot start as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium finds the trust store through HOME; nothing else of the caller's home is used.
    service = Service(executable_path=CHROMEDRIVER, env=dict(os.environ, HOME=home))
    return webdriver.Chrome(service=service, options=options)


class Page:
    """The dashboard as the test sees it."""

    def __init__(self, driver, cloud):
        self.driver = driver
        self.cloud = cloud

    def open(self):
        self.driver.get(self.cloud.url)
        self.wait(lambda: self.shown("login"))

    def wait(self, condition, timeout=15, message=""):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda _: condition(), message)

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def shown(self, element_id):
        return self.driver.execute_script("const e = document.getElementById(arguments[0]);"
                                          "return Boolean(e) && !e.hidden && e.offsetParent !== null;", element_id)

    def log_in(self, password):
        self.find("#login-user").clear()
        self.find("#login-user").send_keys(USER)
        self.find("#login-password").clear()
        self.find("#login-password").send_keys(password)
        self.find("#login-submit").click()

    def login_message(self):
        return self.find("#login-message").text if self.shown("login-message") else ""

    def device_button(self, device_id):
        return self.find('#devices button[data-device-id="%s"]' % device_id)

    def chart_points(self):
        """Points of each dataset of the chart, as [[x, y], ...] lists, by dataset label."""
        return self.driver.execute_script(
            "const chart = Chart.getChart(document.getElementById('chart'));"
            "if (!chart) return null;"
            "const result = {};"
            "for (const d of chart.data.datasets) result[d.label] = d.data.map(p => [p.x, p.y]);"
            "return result;")

    def count(self, label="temperatura"):
        points = self.chart_points()
        return len(points[label]) if points and label in points else 0

    def axes(self):
        """The chart's datasets with the title of their value axis, the x axis's title, and its tick labels."""
        return self.driver.execute_script(
            "const chart = Chart.getChart(document.getElementById('chart'));"
            "if (!chart) return null;"
            "const title = (id) => chart.scales[id].options.title.display ? chart.scales[id].options.title.text : '';"
            "const result = {x: title('x'), ticks: chart.scales.x.ticks.map(t => [t.value, t.label]), series: {}};"
            "for (const d of chart.data.datasets) result.series[d.label] = [d.yAxisID, title(d.yAxisID)];"
            "return result;")

    def status(self):
        return self.find("#chart-status").text

    def picked(self):
        return [button.get_attribute("data-device-id") for button in
                self.driver.find_elements(By.CSS_SELECTOR, '#devices button[aria-pressed="true"]')]

    def alerts(self):
        return [item.text for item in self.driver.find_elements(By.CSS_SELECTOR, "#alerts .alert-item")]

    def policy_violations(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if "Content Security Policy" in entry["message"] or "Refused to" in entry["message"]]


def run_board(work, board_road, password, activation_code, readings, temperatures):
    """Sends readings through the library: board-road on the simulated board, in the board's directory."""
    with open(os.path.join(work, "board-control.json"), "w") as control:
        json.dump({"temperature": temperatures}, control)
    environment = dict(os.environ, TELORA_PASSWORD=password, TELORA_BOARD="simulated")
    done = subprocess.run([board_road, "--user", USER, "--activation-code", activation_code, "--device-id", BOARD,
                           "--readings", str(readings), "--interval-ms", "1100"],
                          cwd=work, env=environment, text=True, capture_output=True, timeout=120)
    if done.returncode != 0 or done.stdout.count("-> sent (201)") != readings:
        raise AssertionError("board-road failed:\n" + done.stdout + done.stderr)


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="dashboard-test-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.cloud = Devcloud(ARGS.devcloud, cls.work)
        cls.addClassCleanup(cls.cloud.stop)
        code = cls.cloud.account["activationCode"]
        run_board(cls.work, ARGS.board_road, cls.cloud.password, code, 3, [21, 22, 23])
        token = cls.cloud.log_in()
        account = "/v1/api/accounts/" + cls.cloud.account["id"]
        cls.cloud.call("POST", account + "/devices", {"deviceId": SPARE, "gatewayId": SPARE, "name": "Spare board"},
                       token)
        cls.cloud.call("POST", account + "/rules", {
            "name": "Too hot", "priority": "High", "status": "Active", "type": "Regular", "resetType": "Automatic",
            "actions": [], "population": {"ids": [BOARD], "attributes": None},
            "conditions": {"operator": "OR", "values": [
                {"component": {"dataType": "Number", "name": "temperatura"}, "type": "basic", "operator": ">",
                 "values": ["30"]}]}}, token)
        # A second devcloud whose tokens last a few seconds: a session there ends while the page is open.
        cls.cloud.add_catalog_entry(token, "temperature", "Degrees Celsius")
        # A second devcloud whose tokens last a few seconds: a session there ends while the page is open.
        cls.expiring = Devcloud(ARGS.devcloud, tempfile.mkdtemp(prefix="expiring-", dir=cls.work),
                                token_lifetime=TOKEN_SECONDS)
        cls.addClassCleanup(cls.expiring.stop)
        # A third with one device, whose two sensors measure in different units.
        cls.single = Devcloud(ARGS.devcloud, tempfile.mkdtemp(prefix="single-", dir=cls.work))
        cls.addClassCleanup(cls.single.stop)
        token = cls.single.log_in()
        cls.single.add_catalog_entry(token, "temperature", "Degrees Celsius")
        cls.single.add_catalog_entry(token, "humidity", "Percent")
        device_token = cls.single.add_board(token, "lone-board", [("cid-t", "temperatura", "temperature.v1.0"),
                                                                  ("cid-h", "umidita", "humidity.v1.0")])
        now = int(time.time() * 1000)
        cls.single.submit(device_token, "lone-board", [("cid-t", now - 30000, 21.5), ("cid-h", now - 30000, 40),
                                                       ("cid-t", now - 20000, 22.5), ("cid-h", now - 20000, 45),
                                                       ("cid-t", now - 10000, 23.5)])
        cls.driver = start_browser([cls.cloud, cls.expiring, cls.single], os.path.join(cls.work, "browser-home"))
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": ZONE})
        cls.page = Page(cls.driver, cls.cloud)

    def test_page_files_carry_their_types_and_the_policy(self):
        with open(ARGS.chart_library, "rb") as installed:
            chart_library = installed.read()
        for path, content_type in (("/", "text/html"), ("/dashboard/dashboard.js", "text/javascript"),
                                   ("/dashboard/dashboard.css", "text/css"), ("/dashboard/icon.svg", "image/svg+xml"),
                                   ("/dashboard/chart.js", "text/javascript")):
            with self.subTest(path=path):
                status, headers, body = self.cloud.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"].split(";")[0], content_type)
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                policy = {d.split()[0]: d.split()[1:] for d in headers["content-security-policy"].split(";") if d.strip()}
                self.assertEqual(policy["default-src"], ["'none'"])
                for directive in ("script-src", "style-src", "connect-src"):
                    self.assertEqual(policy[directive], ["'self'"], directive)
                for directive in ("object-src", "base-uri", "frame-ancestors", "form-action"):
                    self.assertEqual(policy[directive], ["'none'"], directive)
                if path == "/dashboard/chart.js":
                    self.assertEqual(body, chart_library, "the library is the file the package installed")
        # Nothing inline that the policy would block: every script is a file, no style element or attribute,
        # no event-handler attribute.
        page = self.cloud.request("GET", "/")[2].decode()
        self.assertIn('name="viewport" content="width=device-width', page)
        self.assertEqual(re.findall(r"<script(?![^>]*\ssrc=)[^>]*>", page), [])
        self.assertIsNone(re.search(r"<style|\sstyle=|\son[a-z]+=", page))
        # The REST routes are still the service's, and an unknown page file is not the page.
        self.assertEqual(self.cloud.request("GET", "/dashboard/nothing.js")[0], 404)
        self.assertEqual(self.cloud.request("GET", "/v1/api/auth/tokenInfo")[0], 401)

    def test_wrong_password_shows_a_message_and_no_data(self):
        page = self.page
        page.open()
        page.log_in(self.cloud.password + "-wrong")
        page.wait(lambda: page.login_message() != "", message="no message for a wrong password")
        self.assertIn("Wrong e-mail or password", page.login_message())
        self.assertFalse(page.shown("dashboard"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#devices li, #accounts li"), [])
        self.assertIsNone(page.chart_points())
        self.assertNotIn(self.cloud.password, self.driver.current_url)

    def test_live_chart_alerts_thinning_and_phone(self):
        page = self.page
        page.open()
        page.log_in(self.cloud.password)
        page.wait(lambda: page.shown("dashboard"), message="the dashboard did not open")
        self.assertEqual(self.driver.current_url, self.cloud.url, "nothing of the log-in reaches the address")
        page.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#devices button")) == 2)
        self.assertIn("Greenhouse", self.find_text("#accounts"))
        board = page.device_button(BOARD).text
        self.assertIn("active", board)
        self.assertRegex(board, r"last reading \d+ (s|min) ago")
        self.assertIn("temperatura (temperature.v1.0)", board)
        spare = page.device_button(SPARE).text
        self.assertIn("not activated", spare)
        self.assertIn("no readings yet", spare)
        self.assertEqual(page.alerts(), [])
        # Two devices: none is picked for the user (listing them is when the page would have), and no chart
        # shows until one is.
        self.assertEqual(page.picked(), [])
        self.assertIsNone(page.chart_points())
        self.assertFalse(page.shown("chart"))
        self.assertTrue(page.shown("pick-hint"))

        page.device_button(BOARD).click()
        page.wait(lambda: page.count() == 3, message="the chart does not show the three readings")
        self.assertEqual([y for _, y in page.chart_points()["temperatura"]], [21, 22, 23])
        # The value axis says the catalog's unit; the time axis and the "updated" time say their zone, and the
        # times are the zone's, on the 24-hour clock.
        axes = page.axes()
        self.assertEqual(axes["series"]["temperatura"][1], "Degrees Celsius")
        self.assertEqual(axes["x"], "Time (local time, UTC+05:30)")
        self.assertTrue(axes["ticks"], "the time axis has labels")
        for value, label in axes["ticks"]:
            self.assertEqual(label, time.strftime("%H:%M", time.gmtime(value / 1000 + ZONE_OFFSET_SECONDS)))
        page.wait(lambda: page.status().startswith("3 points drawn of 3 readings"), message=page.status())
        self.assertRegex(page.status(), r"updated \d\d:\d\d:\d\d \(local time, UTC\+05:30\)$")

        # A reading over the rule's limit, sent through the library, reaches the chart within a refresh and
        # raises the rule's alert.
        run_board(self.work, ARGS.board_road, self.cloud.password, "", 1, 35)
        sent = time.monotonic()
        page.wait(lambda: page.count() == 4, timeout=REFRESH_SECONDS + 3, message="the new reading did not arrive")
        self.assertLess(time.monotonic() - sent, REFRESH_SECONDS + 2)
        self.assertEqual(page.chart_points()["temperatura"][-1][1], 35)
        page.wait(lambda: page.alerts() != [], timeout=REFRESH_SECONDS + 3, message="no alert shown")
        alert = page.alerts()[0]
        for expected in ("Too hot", "priority High", "Sensor board", "temperatura > 30"):
            self.assertIn(expected, alert)
        self.driver.save_screenshot(os.path.join(ARGS.artefacts, "dashboard.png"))

        # Readings a board could not send during an outage arrive later in one batch, with their own, older
        # times: the chart gains them within a refresh, each in its place in time.
        shown = page.chart_points()["temperatura"]
        now = int(time.time() * 1000)
        late = [(now - 200 * 1000 + i * 10 * 1000, 17.5 + i) for i in range(6)]
        self.assertLess(late[-1][0], shown[-1][0], "the late readings are older than the newest shown")
        self.submit_as_board(late)
        page.wait(lambda: page.count() == len(shown) + len(late), timeout=REFRESH_SECONDS + 3,
                  message="the late readings did not arrive")
        points = [tuple(point) for point in page.chart_points()["temperatura"]]
        self.assertEqual(points, sorted(points), "the chart's points are in time order")
        self.assertEqual(sorted(set(points) - {tuple(point) for point in shown}), [(x, float(y)) for x, y in late])

        # The day: a burst of 600 readings two hours ago is thinned to the lowest and highest of each minute.
        start = int(time.time() * 1000) - 2 * 3600 * 1000 - 600 * 1000
        values = [15 + (i * 7919 % 101) / 20 for i in range(600)]  # spread over 15 to 20
        values[123], values[456] = 10.5, 24.5
        self.submit_as_board([(start + i * 1000, values[i]) for i in range(600)])
        self.find_window("1h").click()
        # The hour keeps the lowest and highest of every five seconds: the first three readings may share one.
        page.wait(lambda: {21, 23, 35} <= {y for _, y in page.chart_points()["temperatura"]},
                  message="the hour lacks the recent readings")
        hour = page.chart_points()["temperatura"]
        self.assertLessEqual(len(hour), 4 + len(late), "the late readings lie ten seconds apart")
        # Thinning draws fewer points, and the count says so instead of seeming to lose readings.
        self.wait_for_counts(len(hour), 4 + len(late))
        self.assertGreater(min(x for x, _ in hour), start + 600 * 1000, "the burst is older than the hour")
        self.find_window("1d").click()
        page.wait(lambda: page.count() > 4, message="the day shows no burst")
        points = page.chart_points()["temperatura"]
        burst = [(x, y) for x, y in points if x < start + 600 * 1000]
        self.assertLessEqual(len(burst), 2 * 11, "at most two points a minute")
        per_minute = {}
        for x, _ in burst:
            per_minute[x // 60000] = per_minute.get(x // 60000, 0) + 1
        self.assertLessEqual(max(per_minute.values()), 2)
        self.assertIn(10.5, [y for _, y in burst])
        self.assertIn(24.5, [y for _, y in burst])
        self.assertEqual([y for x, y in points if x >= start + 600 * 1000][-1], 35, "the newest reading is shown")
        self.wait_for_counts(len(points), 4 + len(late) + 600)
        # A late reading lower than any of its minute replaces that minute's lowest, and the minute keeps two.
        low = (start + 300 * 1000 + 500, 5.5)  # half-way between two readings of the burst
        minute = low[0] // 60000
        self.submit_as_board([low])
        page.wait(lambda: 5.5 in [y for _, y in page.chart_points()["temperatura"]], timeout=REFRESH_SECONDS + 3,
                  message="the late reading did not reach the day")
        after = page.chart_points()["temperatura"]
        self.assertEqual(len(after), len(points))
        kept = [(x, y) for x, y in after if x // 60000 == minute]
        self.assertEqual(len(kept), 2)
        self.assertIn(low, [tuple(point) for point in kept])
        self.assertEqual(max(y for _, y in kept), max(y for x, y in points if x // 60000 == minute))
        self.wait_for_counts(len(after), 4 + len(late) + 600 + 1)

        # A phone: nothing scrolls sideways at 375 pixels.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": True})
        try:
            time.sleep(0.5)
            width = self.driver.execute_script("return [document.documentElement.scrollWidth, innerWidth];")
            self.assertLessEqual(width[0], width[1], "the page scrolls sideways on a phone")
            self.assertEqual(width[1], 375)
            self.driver.save_screenshot(os.path.join(ARGS.artefacts, "dashboard-phone.png"))
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.assertEqual(page.policy_violations(), [])

    def test_expired_token_brings_back_the_log_in(self):
        cloud = self.expiring
        page = Page(self.driver, cloud)
        page.open()
        page.log_in(cloud.password)
        page.wait(lambda: page.shown("dashboard"), message="the dashboard did not open")
        page.wait(lambda: page.shown("login"), timeout=TOKEN_SECONDS + 2 * REFRESH_SECONDS + 3,
                  message="an expired token left the dashboard up")
        self.assertIn("session has ended", page.login_message())
        self.assertFalse(page.shown("dashboard"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#devices li, #accounts li"), [])

    def test_the_only_device_is_picked_and_each_unit_has_its_axis(self):
        page = Page(self.driver, self.single)
        page.open()
        page.log_in(self.single.password)
        page.wait(lambda: page.picked() == ["lone-board"], message="the only device was not picked")
        page.wait(lambda: page.count("temperatura") == 3 and page.count("umidita") == 2,
                  message="the chart does not show both sensors")
        axes = page.axes()
        self.assertEqual(axes["series"]["temperatura"][1], "Degrees Celsius")
        self.assertEqual(axes["series"]["umidita"][1], "Percent")
        self.assertNotEqual(axes["series"]["temperatura"][0], axes["series"]["umidita"][0], "one axis per unit")
        page.wait(lambda: page.status().startswith("5 points drawn of 5 readings"), message=page.status())
        self.assertFalse(page.shown("pick-hint"))
        self.driver.save_screenshot(os.path.join(ARGS.artefacts, "dashboard-units.png"))
        page.find("#log-out").click()

    # ---- helpers

    def wait_for_counts(self, drawn, readings):
        expected = "%d points drawn of %d readings" % (drawn, readings)
        self.page.wait(lambda: self.page.status().startswith(expected), timeout=REFRESH_SECONDS + 3,
                       message="the count is not '%s': %s" % (expected, self.page.status()))

    def find_text(self, selector):
        return self.page.find(selector).text

    def find_window(self, name):
        return self.page.find('[data-window="%s"]' % name)

    def submit_as_board(self, readings):
        """Readings with given times, sent with the board's own device token (the library's store)."""
        with open(os.path.join(self.work, "telora-store", "device_config.json")) as store:
            device = json.load(store)
        devices = self.cloud.call("GET", "/v1/api/accounts/%s/devices/%s" % (self.cloud.account["id"], BOARD),
                                  token=device["deviceToken"])
        cid = devices["components"][0]["cid"]
        body = {"on": readings[-1][0], "accountId": self.cloud.account["id"],
                "data": [{"componentId": cid, "on": on, "value": repr(value)} for on, value in readings]}
        self.cloud.call("POST", "/v1/api/accounts/%s/devices/%s/data" % (self.cloud.account["id"], BOARD), body,
                        token=device["deviceToken"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--devcloud", required=True)
    parser.add_argument("--board-road", required=True)
    parser.add_argument("--chart-library", required=True)
    parser.add_argument("--artefacts", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = [what for what, there in (("python3-selenium", webdriver is not None),
                                        ("chromium", os.access(CHROMIUM, os.X_OK)),
                                        ("chromium-driver", os.access(CHROMEDRIVER, os.X_OK)),
                                        ("libnss3-tools", shutil.which("certutil") is not None),
                                        ("libjs-chart.js", os.path.isfile(ARGS.chart_library))) if not there]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return 77
    os.makedirs(ARGS.artefacts, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
