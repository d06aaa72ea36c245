#!/usr/bin/python3
"""Figures of `qmx serve` in a real browser (not part of the test suite):

  - update latency: a value changed in the simulator until the table cell
    shows it, over N changes (median, p90, max);
  - the server's CPU with 3 tabs open, with the supervision alone and with a
    trend recording as well.

Usage: measure_serve.py BUILD_DIR [changes=100] [cpu_seconds=20]
"""
import json
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_browser_test as t  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def cpu_share(pid, seconds):
    c0, w0 = cpu_seconds(pid), time.time()
    time.sleep(seconds)  # measures a period: the share over these seconds
    return (cpu_seconds(pid) - c0) / (time.time() - w0)


def main():
    t.BUILD = sys.argv[1]
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    help_text = os.popen(os.path.join(t.BUILD, "qmx") + " --help").read()
    t.SIM_FLAG = ["--sim"] if "--sim" in help_text else []
    serve = t.Serve()
    browser = t.start_browser()
    try:
        browser.get(serve.url())
        t.wait_for(browser, lambda b: t.cell_text(b, "0x1104") == "300")
        t.js(browser, """
            window.seen = [];
            const cell = document.querySelector('td.value[data-id="4356"]');
            new MutationObserver(() => seen.push([Date.now(), cell.textContent]))
              .observe(cell, {childList: true, characterData: true, subtree: true});""")
        latencies = []
        for i in range(changes):
            value = str(1000 + i)
            start = time.time() * 1000
            status, body = serve.request("api/sim", {"set": {"id": "0x1104", "value": int(value)}})
            assert status == 200, body
            seen = t.wait_for(browser, lambda b: [s for s in t.js(b, "return seen")
                                                 if s[1] == value])
            latencies.append(seen[0][0] - start)
            # Changes fall anywhere in the supervision's poll cycle.
            time.sleep(random.uniform(0.05, 0.6))
        latencies.sort()
        print("update latency over %d changes: median %.0f ms, p90 %.0f ms, min %.0f ms, "
              "max %.0f ms" % (len(latencies), statistics.median(latencies),
                               latencies[int(len(latencies) * 0.9) - 1], latencies[0],
                               latencies[-1]))
        # Three tabs on the page.
        for _ in range(2):
            browser.switch_to.new_window("tab")
            browser.get(serve.url())
            t.wait_for(browser, lambda b: t.js(b, "return window.qmx && qmx.events > 0"))
        state = json.loads(serve.request("api/state")[1])
        print("tabs open: 3; variables in the table: %d" % len(state["variables"]))
        print("server CPU, supervision, 3 tabs: %.1f %% of one core" %
              (100 * cpu_share(serve.process.pid, seconds)))
        status, body = serve.request("api/trend/start",
                                     {"counter": "0x1000", "channels": ["0x1001", "0x1104"]})
        assert status == 200, body
        print("server CPU, supervision and trend, 3 tabs: %.1f %% of one core" %
              (100 * cpu_share(serve.process.pid, seconds)))
        records = [t.js(browser, "return qmx.records.length")]
        print("trend records in the last tab: %d" % records[0])
    finally:
        browser.quit()
        serve.stop()


if __name__ == "__main__":
    main()
