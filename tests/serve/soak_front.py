#!/usr/bin/python3
"""Endurance run of the network front ends (make soak-front; not in make test).

`qmx bridge` and `qmx serve`, each on a simulated controller whose values
change, under steady traffic: a write a second over MQTT and over the page,
five page clients holding the event stream and asking for the state, the
broker restarted once half-way. Samples RSS, threads and descriptors of both
every few seconds and checks that after the first minute RSS stays within
10 % and neither threads nor descriptors grow (medians of each third of the
samples, so that a connection open at one sample is no growth).

Usage: soak_front.py BUILD_DIR   (QMX_SOAK_SECONDS: the length, default 180;
600 for the ten-minute run)
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_attack_test as attack  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Broker:
    def __init__(self, folder):
        self.port = free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.port)
            if os.geteuid() == 0:
                f.write("user root\n")
        self.log = open(os.path.join(folder, "mosquitto.log"), "a")
        self.process = None

    def start(self):
        self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c",
                                         self.conf], stdout=self.log, stderr=self.log)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def figures(pid):
    rss = attack.rss_kb(pid)
    return {"rss": rss, "threads": attack.threads(pid),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def judge(after):
    """The samples after the warm-up in thirds: RSS, threads and descriptors
    by the median of each third, so that a connection open at one sample
    (a page reconnecting, a write under way) does not count as growth."""
    if len(after) < 3:
        return {"ok": False, "why": "too few samples"}
    third = len(after) // 3
    parts = [after[:third], after[third:2 * third], after[2 * third:]]
    rss = [median([s["rss"] for s in part]) for part in parts]
    spread = (max(rss) - min(rss)) / min(rss)
    growth = {key: median([s[key] for s in parts[2]]) - median([s[key] for s in parts[0]])
              for key in ("threads", "fds")}
    return {"rss kB by third": rss, "rss kB max": max(s["rss"] for s in after),
            "rss spread": round(spread, 3), "thread growth": growth["threads"],
            "descriptor growth": growth["fds"],
            "ok": spread <= 0.10 and growth["threads"] <= 0 and growth["fds"] <= 0}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    seconds = float(os.environ.get("QMX_SOAK_SECONDS", "180"))
    # The first minute fills what is bounded (the trace, the log ring, the
    # heaps of the connection threads); from then on nothing may grow.
    warmup = min(60.0, seconds / 3)
    help_text = subprocess.run([os.path.join(build, "qmx"), "--help"], capture_output=True,
                               text=True).stdout
    sim = ["--sim"] if re.search(r"--sim\b", help_text) else []
    attack.BUILD, attack.SIM_FLAG = build, sim
    folder = attack.scratch("qmx-soak-")
    broker = Broker(folder)
    broker.start()
    bridge_log = open(os.path.join(folder, "bridge.log"), "w")
    bridge = subprocess.Popen(
        [os.path.join(build, "qmx")] + sim +
        ["--set", "Temp Directory=" + folder, "--set", "Log Directory=" + folder, "bridge",
         "--broker", "mqtt://127.0.0.1:%d" % broker.port, "--name", "soak", "--watch", "0x1000",
         "0x1001", "0x1104", "--stats-period-ms", "1000", "--alarms-period-ms", "2000"],
        stdout=bridge_log, stderr=bridge_log)
    serve = attack.Serve()
    stop = threading.Event()
    errors = []
    counts = {"mqtt writes": 0, "page writes": 0, "page events": 0, "state reads": 0}

    def page_client():
        while not stop.is_set():
            try:
                s = serve.connect(timeout=10)
                s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                           serve.port).encode())
                began = time.monotonic()
                while not stop.is_set() and time.monotonic() - began < 20:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    counts["page events"] += chunk.count(b"\nevent: ")
                s.close()
                serve.state()
                counts["state reads"] += 1
            except OSError as error:
                errors.append("page client: %r" % error)
                time.sleep(1)  # a client's back-off before it tries again

    def writer():
        value = 0
        while not stop.wait(1.0):
            value = (value + 1) % 1000
            result = subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-q", "1", "-t",
                                     "qmx/soak/set/0x1104", "-m", str(value)],
                                    capture_output=True, timeout=10)
            if result.returncode == 0:
                counts["mqtt writes"] += 1
            try:
                status, _, body = serve.action("/api/write", {"id": "0x1104",
                                                              "value": str(value)})
                if status == 200:
                    counts["page writes"] += 1
                else:
                    errors.append("page write %d: %s" % (status, body))
            except OSError as error:
                errors.append("page write: %r" % error)

    workers = [threading.Thread(target=page_client, daemon=True) for _ in range(5)]
    workers.append(threading.Thread(target=writer, daemon=True))
    for w in workers:
        w.start()
    samples = []
    began = time.monotonic()
    restarted = False
    while time.monotonic() - began < seconds:
        now = time.monotonic() - began
        if not restarted and now >= seconds / 2:
            broker.stop()
            time.sleep(2)  # the broker's outage: a period the soak rides through
            broker.start()
            restarted = True
        if bridge.poll() is not None or not serve.alive():
            errors.append("a front end ended")
            break
        samples.append({"t": round(now, 1), "bridge": figures(bridge.pid),
                        "serve": figures(serve.pid)})
        time.sleep(min(5.0, seconds / 40))  # the sampling period
    stop.set()
    for w in workers:
        w.join(timeout=25)
    summary = {"seconds": seconds, "warmup": warmup, "counts": counts,
               "errors": errors[:20], "samples": len(samples)}
    ok = not [e for e in errors if "ended" in e]
    for name in ("bridge", "serve"):
        summary[name] = judge([s[name] for s in samples if s["t"] >= warmup])
        ok = ok and summary[name]["ok"]
    bridge.send_signal(signal.SIGINT)
    try:
        bridge.wait(15)
    except subprocess.TimeoutExpired:
        bridge.kill()
    serve.stop()
    broker.stop()
    summary["ok"] = ok
    with open(os.path.join(build, "soak-front.json"), "w") as f:
        json.dump({"summary": summary, "samples": samples}, f, indent=1)
    print(json.dumps(summary, indent=1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
