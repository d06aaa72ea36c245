#!/usr/bin/python3
"""`qmx serve` against hostile clients on the loopback, each attack bounded in
size and time: bodies too large (chunked or not), nested too deep, of the wrong
types; slow and many clients; tokens and cookies; texts that are not UTF-8.
Each ends with the server alive, a reasoned refusal and its memory under
RSS_BOUND; during the slow and the many clients a normal one is served
within a second. Attackers connect from 127.0.0.2 and up, the normal client
from 127.0.0.1.

Usage: serve_attack_test.py BUILD_DIR [unittest names...]
"""
import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = ""
SIM_FLAG = []
RSS_BOUND_KB = 64 * 1024
# A sanitized build's memory is mostly the sanitizer's: its bound is not checked.
SANITIZED = False
SCENARIO = {
    "variables": [
        {"id": "0x1000", "name": "Cycle counter", "type": "UInt32", "value": 0,
         "writable": False, "live": {"kind": "counter", "periodMs": 100, "step": 1}},
        {"id": "0x1104", "name": "Setpoint", "type": "UInt16", "value": 300},
        {"id": "0x110A", "name": "Tag", "type": "String", "value": "QMX-200"},
    ]
}


def scratch(prefix):
    """A folder of this run, gone when the test process ends."""
    folder = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Serve:
    """One `qmx serve` on the simulator, on a port of its choosing."""

    def __init__(self, *extra, env=None, before_serve=()):
        self.temp = scratch("qmx-serve-attack-")
        scenario = os.path.join(self.temp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        args = [os.path.join(BUILD, "qmx"), "--scenario", scenario, "--set",
                "Temp Directory=" + self.temp, "--set", "Log Directory=" + self.temp]
        args += SIM_FLAG + list(before_serve) + ["serve", "--http", "127.0.0.1:0"] + list(extra)
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=environment)
        self.first_line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/(\S*)", self.first_line)
        if not match:
            err = self.process.stderr.read() if self.process.poll() is not None else ""
            raise RuntimeError("qmx serve did not start: %r %s" % (self.first_line, err))
        self.port = int(match.group(1))
        self.open = match.group(2)
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    @property
    def pid(self):
        return self.process.pid

    def connect(self, source="127.0.0.1", timeout=10):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s

    def request(self, method, path, body=b"", headers=None, source="127.0.0.1", timeout=10):
        """One request on a connection of its own: (status, headers, body)."""
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (
            method, path, self.port)
        for key, value in (headers or {}).items():
            head += "%s: %s\r\n" % (key, value)
        if body or method == "POST":
            head += "Content-Length: %d\r\n" % len(body)
        s = self.connect(source, timeout)
        try:
            s.sendall(head.encode() + b"\r\n" + body)
            return read_answer(s)
        finally:
            s.close()

    def action(self, path, document, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-QMX-Token"] = token
        return self.request("POST", path, json.dumps(document).encode(), headers)

    def state(self, token=None):
        status, _, body = self.request("GET", "/api/state",
                                       headers={"X-QMX-Token": token} if token else None)
        assert status == 200, body
        return json.loads(body)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data[:200])
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers.setdefault(key.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length].decode("utf-8")


def send_chunked(s, path, port, total, piece, headers):
    """Sends up to total bytes of pieces as a chunked body; returns the bytes
    sent before the server answered or closed, and its answer (or None)."""
    head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n" % (
        path, port)
    for key, value in headers.items():
        head += "%s: %s\r\n" % (key, value)
    s.sendall(head.encode() + b"\r\n")
    sent = 0
    # A server that stops reading (it answered and closed) ends the sending
    # with an error, one that neither reads nor answers with the time-out.
    s.settimeout(5)
    try:
        while sent < total:
            s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            sent += len(piece)
        s.sendall(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    s.settimeout(10)
    try:
        return sent, read_answer(s)
    except (ConnectionError, OSError):
        return sent, None


class ProbeClient(threading.Thread):
    """A normal client asking for the state twice a second; keeps the
    slowest answer."""

    def __init__(self, serve):
        super().__init__(daemon=True)
        self.serve = serve
        self.worst = 0.0
        self.failures = []
        self.count = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                status, _, _ = self.serve.request("GET", "/api/state", timeout=5)
                if status != 200:
                    self.failures.append(status)
            except OSError as error:
                self.failures.append(repr(error))
            self.worst = max(self.worst, time.monotonic() - began)
            self.count += 1
            self.stop.wait(0.5)


class Attack(unittest.TestCase):
    token = None

    def setUp(self):
        args = ("--token", self.token) if self.token else ()
        self.serve = Serve(*args)
        self.peak = 0

    def tearDown(self):
        self.serve.stop()

    def sample(self):
        self.peak = max(self.peak, rss_kb(self.serve.pid))

    def assert_healthy(self):
        self.assertTrue(self.serve.alive(), "qmx serve ended")
        self.sample()
        if not SANITIZED:
            self.assertLess(self.peak, RSS_BOUND_KB, "RSS %d kB" % self.peak)
        headers = {"X-QMX-Token": self.token} if self.token else None
        status, _, _ = self.serve.request("GET", "/api/state", headers=headers)
        self.assertEqual(status, 200)


class BodyTest(Attack):
    token = "attack-token-1234"

    def test_chunked_uploads_without_the_token_are_refused_before_their_body(self):
        results = []

        def upload():
            s = self.serve.connect("127.0.0.2")
            results.append(send_chunked(s, "/api/write", self.serve.port, 100 << 20,
                                        b"x" * (1 << 20), {"Content-Type": "application/json"}))
            s.close()

        workers = [threading.Thread(target=upload) for _ in range(4)]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            self.sample()
            time.sleep(0.05)
        print("\n4 x 100 MB chunked without the token: %s MB sent each; RSS peak %d kB" % (
            [round(sent / 1e6, 1) for sent, _ in results], self.peak), file=sys.stderr)
        for sent, answer in results:
            # Refused at the headers: what was sent is what the socket buffers held.
            self.assertLess(sent, 16 << 20)
            if answer:
                self.assertEqual(answer[0], 401, answer)
        self.assert_healthy()

    def test_bodies_beyond_64_kb_are_refused_while_they_arrive(self):
        headers = {"Content-Type": "application/json", "X-QMX-Token": self.token}
        rows = [
            ("10 MB chunked value", "/api/write", b'{"id":"0x1104","value":"' + b"9" * (10 << 20),
             413),
            ("200 KB chunked [", "/api/watch", b"[" * 200000, 413),
        ]
        for what, path, body, status in rows:
            with self.subTest(what):
                s = self.serve.connect("127.0.0.2")
                sent, answer = send_chunked(s, path, self.serve.port, len(body), body[:65536],
                                            headers)
                s.close()
                self.assertIsNotNone(answer)
                self.assertEqual(answer[0], status, answer)
                self.assertLess(len(answer[2]), 300)
                self.assertLess(sent, 16 << 20)
        # Asked before the body: the refusal comes in place of "100 Continue".
        s = self.serve.connect("127.0.0.2")
        s.sendall(("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: "
                   "application/json\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n" %
                   (self.serve.port, 10 << 20)).encode())
        answer = read_answer(s)
        s.close()
        self.assertEqual(answer[0], 401, answer)
        # Declared too large: refused before a byte of it.
        status, _, body = self.serve.request("POST", "/api/write", b"", dict(
            headers, **{"Content-Length": str(100 << 20)}))
        self.assertEqual(status, 413, body)
        self.assert_healthy()

    def test_bodies_of_the_wrong_shape_are_refused_with_a_plain_reason(self):
        rows = [
            ("/api/watch", b"[" * 60000, "deeper than 32"),
            ("/api/write", b'{"id":"0x1104","value":1e400}', "out of range"),
            ("/api/write", b'{"id":"0x1104","value":"\xff"}', "not UTF-8"),
            ("/api/write", b'{"id":"0x1104","value":"1","type":7}', "write takes"),
            ("/api/write", b'{"id":"0x1104","value":5}', "write takes"),
            ("/api/check", b'{"id":"0x1104","value":5}', "check takes"),
            ("/api/check", b'{"id":"0x1104","value":"70000"}', "out of range for UInt16"),
            ("/api/check", b'{"id":"0x1104","value":"1","type":"Nope"}', "unknown type Nope"),
            ("/api/alarms/ack", b'{"all":"yes"}', "ack takes"),
            ("/api/trend/start", b'{"counter":"x","channels":5}', "trend takes"),
            ("/api/watch", b'{"add":{"a":1}}', "watch takes"),
            ("/api/sim", b'{"powered":"on"}', "wrong type"),
            ("/api/sim", b'{"set":5}', "set takes"),
            ("/api/sim", b'[1]', "not a JSON object"),
        ]
        headers = {"Content-Type": "application/json", "X-QMX-Token": self.token}
        for path, body, reason in rows:
            with self.subTest(path=path, body=body[:40]):
                status, answer_headers, text = self.serve.request("POST", path, body,
                                                                  dict(headers))
                self.assertEqual(status, 400, text)
                self.assertNotIn("exception_what", answer_headers)
                self.assertIn(reason, json.loads(text)["error"])
        self.assert_healthy()

    def test_a_body_where_no_action_takes_one_is_refused_unread(self):
        headers = {"Content-Type": "application/json", "X-QMX-Token": self.token}
        for method, path, status in [("POST", "/api/nothing", 404), ("GET", "/api/state", 400),
                                     ("PUT", "/api/write", 400)]:
            with self.subTest(method=method, path=path):
                s = self.serve.connect("127.0.0.2")
                head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n" % (
                    method, path, self.serve.port, 50 << 20)
                for key, value in headers.items():
                    head += "%s: %s\r\n" % (key, value)
                s.sendall(head.encode() + b"\r\n")
                answer = read_answer(s)
                s.close()
                self.assertEqual(answer[0], status, answer)
        self.assert_healthy()


class SlowClientTest(Attack):
    def test_slow_clients_are_dropped_within_seconds_and_others_served(self):
        probe = ProbeClient(self.serve)
        probe.start()
        slow = []
        for _ in range(48):
            slow.append(self.serve.connect("127.0.0.2"))
        # A body that trickles, after headers that came at once.
        body = self.serve.connect("127.0.0.3")
        body.sendall(("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n" %
                      self.serve.port).encode())
        slow.append(body)
        request = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        began = time.monotonic()
        closed = {}
        step = 0
        while len(closed) < len(slow) and time.monotonic() - began < 20:
            for index, s in enumerate(slow):
                if index in closed:
                    continue
                try:
                    s.sendall(b"{" if s is body else request[step % len(request):][:1])
                    s.setblocking(False)
                    try:
                        if s.recv(4096) == b"":
                            closed[index] = time.monotonic() - began
                    except BlockingIOError:
                        pass
                    finally:
                        s.setblocking(True)
                except (BrokenPipeError, ConnectionResetError):
                    closed[index] = time.monotonic() - began
            step += 1
            self.sample()
            # A byte every 3 s is the slow client; the server's deadlines
            # are what this measures.
            time.sleep(3 if time.monotonic() - began < 12 else 0.5)
        probe.stop.set()
        probe.join()
        for s in slow:
            s.close()
        print("\nslow clients dropped after %.1f..%.1f s; normal client: %d answers, slowest "
              "%.3f s; RSS peak %d kB" % (min(closed.values() or [0]), max(closed.values() or [0]),
                                          probe.count, probe.worst, self.peak), file=sys.stderr)
        self.assertEqual(len(closed), len(slow), "slow clients still connected")
        # The header deadline is 5 s, the body's 10 s after the headers.
        self.assertLess(max(closed.values()), 16, closed)
        self.assertFalse(probe.failures, probe.failures)
        self.assertGreater(probe.count, 5)
        self.assertLess(probe.worst, 1.0)
        self.assert_healthy()


class ManyClientsTest(Attack):
    def test_event_streams_and_idle_connections_do_not_starve_requests(self):
        probe = ProbeClient(self.serve)
        probe.start()
        streams = []
        refused = 0
        for _ in range(200):
            s = self.serve.connect("127.0.0.2")
            s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                       self.serve.port).encode())
            streams.append(s)
        for s in streams:
            s.settimeout(5)
            try:
                head = s.recv(64)
            except socket.timeout:
                head = b""
            if head.startswith(b"HTTP/1.1 503"):
                refused += 1
        # From many addresses at once, connections that send nothing.
        idle = [self.serve.connect("127.0.1.%d" % (1 + i % 200)) for i in range(150)]
        self.sample()
        most_threads = threads(self.serve.pid)
        time.sleep(2)  # measures a period: the probe's answers while all are connected
        probe.stop.set()
        probe.join()
        self.sample()
        for s in streams + idle:
            s.close()
        print("\n200 event streams: %d refused at once; %d threads; normal client slowest "
              "%.3f s; RSS peak %d kB" % (refused, most_threads, probe.worst, self.peak),
              file=sys.stderr)
        self.assertGreaterEqual(refused, 200 - 16)
        self.assertLess(most_threads, 200)
        # The many idle addresses may fill the server up; not so one address.
        self.assertLess(probe.worst, 6.0)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if self.serve.request("GET", "/api/state", timeout=1)[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        self.assert_healthy()

    def test_one_address_cannot_take_the_server(self):
        probe = ProbeClient(self.serve)
        probe.start()
        held = [self.serve.connect("127.0.0.2") for _ in range(200)]
        for s in held[::10]:
            s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                       self.serve.port).encode())
        time.sleep(3)  # measures a period: the probe's answers while one address holds 200
        probe.stop.set()
        probe.join()
        for s in held:
            s.close()
        self.assertFalse(probe.failures, probe.failures)
        self.assertLess(probe.worst, 1.0)
        self.assert_healthy()


class TokenTest(unittest.TestCase):
    def check_token(self, serve, token):
        self.assertIn("token=" + token, serve.open)
        status, _, _ = serve.request("GET", "/api/state")
        self.assertEqual(status, 401)
        status, _, _ = serve.request("GET", "/api/state", headers={"X-QMX-Token": token})
        self.assertEqual(status, 200)
        with open("/proc/%d/cmdline" % serve.pid, "rb") as f:
            self.assertNotIn(token.encode(), f.read())

    def test_the_token_comes_from_a_file_or_the_environment(self):
        folder = scratch("qmx-token-")
        path = os.path.join(folder, "token")
        with open(path, "w") as f:
            f.write("from-a-file-1234\r\n")
        serve = Serve("--token-file", path)
        try:
            self.check_token(serve, "from-a-file-1234")
        finally:
            serve.stop()
        serve = Serve(env={"QMX_SERVE_TOKEN": "from-the-environment"})
        try:
            self.check_token(serve, "from-the-environment")
        finally:
            serve.stop()
        with open(path, "w") as f:
            f.write("short\n")
        result = subprocess.run([os.path.join(BUILD, "qmx")] + SIM_FLAG +
                                ["serve", "--http", "127.0.0.1:0", "--token-file", path],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn("token file", result.stderr)

    def test_the_token_cookie_is_named_for_the_port(self):
        token = "cookie-token-1234"
        serve = Serve("--token", token)
        try:
            status, headers, _ = serve.request("GET", "/?token=" + token)
            self.assertIn(status, (301, 302, 303))
            cookie = headers["set-cookie"][0]
            self.assertTrue(cookie.startswith("qmx_token_%d=%s;" % (serve.port, token)), cookie)
            for name, expected in [("qmx_token", 401), ("qmx_token_%d" % (serve.port + 1), 401),
                                   ("qmx_token_%d" % serve.port, 200)]:
                status, _, _ = serve.request("GET", "/api/state",
                                             headers={"Cookie": "%s=%s" % (name, token)})
                self.assertEqual(status, expected, name)
        finally:
            serve.stop()


class TextTest(unittest.TestCase):
    def test_latin1_texts_start_and_read_as_utf8(self):
        folder = scratch("qmx-labels-")
        labels = os.path.join(folder, "labels.txt")
        with open(labels, "wb") as f:
            f.write(b"0x1104 F\xfcllstand\n0x1000 Z\xe4hler\n")
        serve = Serve("--labels", labels)
        try:
            state = serve.state()
            names = {row["hex"]: row["name"] for row in state["variables"]}
            self.assertEqual(names["0x1104"], "F\u00fcllstand")
            self.assertEqual(names["0x1000"], "Z\u00e4hler")
            # The controller keeps the bytes of Latin-1; the page reads UTF-8.
            status, _, body = serve.action("/api/sim", {"set": {"id": "0x110A",
                                                                "value": "Pump\u00e9"}})
            self.assertEqual(status, 200, body)
            deadline = time.time() + 10
            value = None
            while time.time() < deadline:
                rows = {row["hex"]: row for row in serve.state()["variables"]}
                value = rows["0x110A"]["value"]
                if value == "Pump\u00e9":
                    break
                time.sleep(0.1)
            self.assertEqual(value, "Pump\u00e9")
            status, _, body = serve.action("/api/write", {"id": "0x110A",
                                                          "value": "Gr\u00fcn"})
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["value"], "Gr\u00fcn")
            status, _, body = serve.request("GET", "/api/sim/variable?id=0x110A")
            self.assertEqual(json.loads(body)["value"], "Gr\u00fcn")
            status, _, body = serve.action("/api/write", {"id": "0x110A", "value": "\u20ac"})
            self.assertEqual(status, 400, body)
            self.assertIn("Latin-1", json.loads(body)["error"])
            self.assertTrue(serve.alive())
        finally:
            serve.stop()


def sanitized(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return re.search(r"^QMX_SANITIZE:\w+=\S", f.read(), re.M) is not None
    except OSError:
        return False


def main():
    global BUILD, SIM_FLAG, SANITIZED
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    BUILD = sys.argv[1]
    SANITIZED = sanitized(BUILD)
    help_text = subprocess.run([os.path.join(BUILD, "qmx"), "--help"], capture_output=True,
                               text=True).stdout
    SIM_FLAG = ["--sim"] if re.search(r"--sim\b", help_text) else []
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names, sys.modules[__name__]) if names else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
