#!/usr/bin/python3
"""The picture of `qmx serve --sim` in doc/serve.md: the built-in
controller, two variables in the trend for a few seconds, the page as a PNG.

Usage: doc_screenshot.py BUILD_DIR OUT.png
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_browser_test as t  # noqa: E402


def main():
    t.BUILD, out = sys.argv[1], sys.argv[2]
    help_text = os.popen(os.path.join(t.BUILD, "qmx") + " --help").read()
    t.SIM_FLAG = ["--sim"] if "--sim" in help_text else []
    t.SCENARIO = ""  # the built-in scenario
    serve = t.Serve()
    browser = t.start_browser()
    try:
        browser.set_window_size(1400, 1700)
        browser.get(serve.url())
        t.wait_for(browser, lambda b: t.cell_text(b, "0x1104") == "300")
        status, body = serve.request("api/trend/start",
                                     {"counter": "0x1000", "channels": ["0x1001", "0x1003"]})
        assert status == 200, body
        time.sleep(8)  # the trend's span in the picture
        browser.save_screenshot(out)
    finally:
        browser.quit()
        serve.stop()


if __name__ == "__main__":
    main()
