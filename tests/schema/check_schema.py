#!/usr/bin/python3
"""Validates what the front ends print and publish against doc/schema.json:
every command's --json output (a table of commands against the built-in
simulator), every topic the MQTT bridge publishes (on a mosquitto of its own)
and every answer of the page's API (qmx serve).

And Home Assistant's discovery of the bridge, end to end on mosquitto.

    check_schema.py SOURCE_DIR BUILD_DIR [cli|bridge|serve|discovery ...]"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import jsonschema

SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PARTS = sys.argv[3:] or ["cli", "bridge", "serve", "discovery"]
QMX = os.path.join(BUILD, "qmx")
with open(os.path.join(SOURCE, "doc", "schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
failures = []


def validate(document, definition, where):
    schema = {"$ref": "#/$defs/" + definition, "$defs": SCHEMA["$defs"]}
    validator = jsonschema.Draft202012Validator(schema)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    for error in errors[:3]:
        line = f"{where}: {'/'.join(map(str, error.path))}: {error.message[:300]}"
        if line not in failures:
            failures.append(line)
    return not errors


def parse_lines(text, where):
    documents = []
    for line in text.splitlines():
        if not line.strip():
            continue
        try:
            documents.append(json.loads(line))
        except ValueError as error:
            failures.append(f"{where}: not JSON ({error}): {line[:200]}")
    return documents


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario(directory, faults=None):
    """The default controller with a Latin-1 String and the non-finite floats."""
    path = os.path.join(directory, "scenario.json")
    with open(os.path.join(SOURCE, "tests", "windows", "tour_scenario.json"),
              encoding="utf-8") as f:
        data = json.load(f)
    data["variables"] += [
        {"id": "0x1300", "type": "String", "value": "Stra\u00dfe \u00b0C"},
        {"id": "0x1301", "type": "Float32", "value": "nan"},
        {"id": "0x1302", "type": "Float64", "value": "-inf"},
        {"id": "0x1303", "type": "Bool", "value": True},
    ]
    if faults:
        data["faults"] = {"seed": 1, "pace": False, "rules": faults}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f)
    return path


# Each row: the arguments after "qmx --sim --json", the exit statuses allowed.
COMMANDS = [
    (["id"], {0}),
    (["clock"], {0}),
    (["read", "0x1000", "0x1104", "0x1107", "0x1108", "0x1109", "0x110A", "0x110B"], {0}),
    (["read", "0x1300", "0x1301", "0x1302"], {0}),
    (["read", "0x7777"], {1}),
    (["write", "0x1104", "UInt16", "301"], {0}),
    (["write", "0x1108", "Float64", "inf"], {0}),
    (["write", "0x110A", "String", "caf\u00e9"], {0}),
    (["write", "0x1104", "UInt16", "70000"], {2}),
    (["read-all"], {0, 1}),  # 0x1201 does not read
    (["write-list", "0x1104;5;17|0x1107;8;2.5"], {0, 1}),
    (["exec", "0x3001", "1"], {0}),
    (["eval", "V4356>=300"], {0}),
    (["alarms"], {0}),
    (["alarms", "history"], {0}),
    (["alarms", "ack", "17"], {0}),
    (["alarms", "delete"], {0}),
    (["watch", "0x1104", "0x1300", "--once"], {0}),
    (["watch", "0x1001", "--seconds", "1"], {0}),
    (["record", "0x1000", "0x1001", "--seconds", "2"], {0}),
    (["stats"], {0}),
    (["log"], {0}),
    (["scan"], {0, 1}),
    (["reboot"], {0}),
    (["no-such-command"], {2}),
    # A Latin-1 byte in an argument is repeated in the refusal: still JSON, no abort.
    (["read", os.fsdecode(b"0x11\xdf")], {2}),
    (["watch", os.fsdecode(b"\xe9"), "--once"], {2}),
]


def check_cli(directory):
    path = scenario(directory)
    for args, statuses in COMMANDS:
        where = "qmx --json " + " ".join(args)
        run = subprocess.run([QMX, "--scenario", path, "--json", "-q"] + args, capture_output=True,
                             timeout=60, cwd=directory)
        if run.returncode not in statuses:
            failures.append(f"{where}: exit {run.returncode}: {run.stderr[-300:]!r}")
        try:
            text = run.stdout.decode("utf-8")
        except UnicodeDecodeError as error:
            failures.append(f"{where}: stdout is not UTF-8: {error}")
            continue
        documents = parse_lines(text, where)
        if not documents:
            failures.append(f"{where}: no JSON on stdout")
            continue
        # Streaming commands print events, one a line, and the result last.
        for event in documents[:-1]:
            validate(event, "event", where + " (event)")
        validate(documents[-1], "commandResult", where)


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def wait_for_messages(port, wanted, seconds=20):
    """Waits until every topic of wanted was published on the broker with a
    payload wanted[topic] accepts (retained ones count); False when seconds
    passed first."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-v", "-W", str(seconds)] +
                           [arg for topic in wanted for arg in ("-t", topic)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    missing = set(wanted)
    try:
        for line in sub.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            if topic in missing and wanted[topic](payload):
                missing.discard(topic)
                if not missing:
                    return True
        return False
    finally:
        sub.terminate()
        sub.wait(timeout=10)


BRIDGE_TOPICS = {"status": "bridgeStatus", "identity": "identityPayload", "stats": "bridgeStats",
                 "alarms": "alarmsPayload", "record": "recordPayload",
                 "command/result": "bridgeResult"}


def bridge_definition(level):
    if level in BRIDGE_TOPICS:
        return BRIDGE_TOPICS[level]
    if level.startswith("value/"):
        return "valuePayload"
    if level.startswith("set/") and level.endswith("/result"):
        return "bridgeResult"
    return None


def check_bridge(directory):
    port = free_port()
    conf = os.path.join(directory, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\npersistence false\nallow_anonymous true\n")
        if os.getuid() == 0:
            f.write("user root\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    sub = bridge = None
    try:
        if not wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10):
            failures.append("bridge: mosquitto did not start")
            return
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "qmx/#", "-v"],
                               stdout=subprocess.PIPE)
        time.sleep(0.3)
        bridge = subprocess.Popen(
            [QMX, "--scenario", scenario(directory), "-q", "bridge", "--broker",
             f"mqtt://127.0.0.1:{port}", "--name", "schema", "--watch", "0x1000", "0x1104",
             "0x1107", "0x1108", "0x1109", "0x110A", "0x110B", "0x1300", "0x1301", "0x1302",
             "--record", "0x1000:0x1001", "--alarms-period-ms", "200", "--stats-period-ms",
             "200", "--seconds", "6"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            cwd=directory)
        # Commands go once the bridge is online (it subscribes on connecting).
        if not wait_for_messages(port, {"qmx/schema/status": lambda p: p == "online"}):
            failures.append("bridge: the status never said online")
        for topic, payload in [("qmx/schema/set/0x1104", "302"),
                               ("qmx/schema/set/0x110A", '"\u00e4b"'),
                               ("qmx/schema/set/0x1104", "70000"),
                               ("qmx/schema/command", "ack all")]:
            subprocess.run(["mosquitto_pub", "-p", str(port), "-t", topic, "-m", payload],
                           check=True)
            time.sleep(0.2)
        bridge.wait(timeout=30)
        time.sleep(0.3)
    finally:
        for process in (bridge, sub, broker):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
    seen = set()
    for line in sub.stdout.read().decode("utf-8").splitlines():
        topic, _, payload = line.partition(" ")
        level = topic[len("qmx/schema/"):]
        definition = bridge_definition(level)
        if definition is None:
            continue
        seen.add(definition)
        document = payload if definition == "bridgeStatus" else None
        if document is None:
            try:
                document = json.loads(payload)
            except ValueError:
                failures.append(f"bridge {topic}: not JSON: {payload[:200]}")
                continue
        validate(document, definition, "bridge " + topic)
    for definition in set(BRIDGE_TOPICS.values()) | {"valuePayload"}:
        if definition not in seen:
            failures.append(f"bridge: no topic of the shape {definition} was published")


# The components a variable of each type gets; writable ones take commands.
DISCOVERY = {"0x1100": "switch", "0x1104": "number", "0x1107": "sensor", "0x1109": "sensor",
             "0x110A": "text", "0x110B": "sensor", "0x1101": "sensor",
             "0x1303": "binary_sensor"}
WRITABLE = ["0x1100", "0x1104", "0x110A"]


def check_discovery(directory):
    """Home Assistant discovery on a broker: one config a variable, the
    component by type and writability, and commands that reach the value."""
    port = free_port()
    conf = os.path.join(directory, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\npersistence false\nallow_anonymous true\n")
        if os.getuid() == 0:
            f.write("user root\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    sub = bridge = None
    try:
        if not wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10):
            failures.append("discovery: mosquitto did not start")
            return
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "homeassistant/#",
                                "-t", "qmx/ha/value/#", "-t", "qmx/ha/status", "-v"],
                               stdout=subprocess.PIPE)
        time.sleep(0.3)
        bridge = subprocess.Popen(
            # The first read of 0x1104 is refused: its type is learned later,
            # and its component changes from sensor to number.
            [QMX, "--scenario", scenario(directory, [{"action": "exception", "id": 0x1104,
                                                     "count": 1, "exception": 6}]),
             "-q", "bridge", "--broker",
             f"mqtt://127.0.0.1:{port}", "--name", "ha", "--discovery", "--watch"] +
            list(DISCOVERY) + ["--writable"] + WRITABLE + ["--seconds", "5"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=directory)
        # Commands go once each writable variable has its final component
        # (0x1104's type is learned only at its second read).
        final = {f"homeassistant/{DISCOVERY[i]}/qmx_ha_{i}/config": lambda p: p not in ("", "(null)")
                 for i in WRITABLE}
        if not wait_for_messages(port, final):
            failures.append("discovery: the writable variables' configs were not all published")
        configs = {}
        # What Home Assistant would send on each command topic.
        for hex_id, payload in [("0x1100", "false"), ("0x1104", "307"), ("0x110A", '"HA"')]:
            subprocess.run(["mosquitto_pub", "-p", str(port), "-t", f"qmx/ha/set/{hex_id}",
                            "-m", payload], check=True)
        bridge.wait(timeout=30)
        time.sleep(0.3)
    finally:
        for process in (bridge, sub, broker):
            if process and process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
    values = {}
    statuses = []
    for line in sub.stdout.read().decode("utf-8").splitlines():
        topic, _, payload = line.partition(" ")
        if topic.startswith("homeassistant/"):
            # An emptied config (mosquitto_sub shows "(null)") removes it.
            configs[topic] = json.loads(payload) if payload not in ("", "(null)") else None
        elif topic == "qmx/ha/status":
            statuses.append(payload)
        else:
            values.setdefault(topic.rsplit("/", 1)[1], []).append(json.loads(payload)["value"])
    emptied = sorted(t for t, c in configs.items() if c is None)
    if emptied != ["homeassistant/sensor/qmx_ha_0x1104/config"]:
        failures.append("discovery: the config of the component 0x1104 had before its type "
                        f"was known must be emptied, and only that one (emptied: {emptied})")
    live = {topic: config for topic, config in configs.items() if config}
    unique = [config["unique_id"] for config in live.values()]
    if len(unique) != len(set(unique)):
        failures.append(f"discovery: a unique_id has two configs: {sorted(live)}")
    for hex_id, component in DISCOVERY.items():
        topic = f"homeassistant/{component}/qmx_ha_{hex_id}/config"
        config = live.get(topic)
        if config is None:
            failures.append(f"discovery: no {topic} (have {sorted(live)})")
            continue
        if ("command_topic" in config) != (hex_id in WRITABLE):
            failures.append(f"discovery: {topic}: command_topic only for writable variables")
        if "object_id" in config or config.get("default_entity_id") != \
                f"{component}.qmx_ha_{hex_id}":
            failures.append(f"discovery: {topic}: default_entity_id, not object_id")
        availability = config.get("availability", [{}])[0]
        if availability.get("topic") != "qmx/ha/status" or "else 'offline'" not in \
                availability.get("value_template", ""):
            failures.append(f"discovery: {topic}: availability must take link-down as offline")
    for hex_id, wanted in [("0x1100", False), ("0x1104", 307), ("0x110A", "HA")]:
        if wanted not in values.get(hex_id, []):
            failures.append(f"discovery: the command on set/{hex_id} did not reach the value "
                            f"(saw {values.get(hex_id)})")


def http(url, body=None, token=None):
    request = urllib.request.Request(url, data=None if body is None else json.dumps(body).encode())
    if body is not None:
        request.add_header("Content-Type", "application/json")
        request.add_header("X-QMX-Token", token)
        request.add_header("Origin", url.split("/api")[0])
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as error:
        return json.loads(error.read().decode("utf-8"))


def check_serve(directory):
    serve = subprocess.Popen([QMX, "--scenario", scenario(directory), "--json", "-q", "serve",
                              "--http", "127.0.0.1:0", "--token", "schema-token",
                              "--watch", "0x1104", "0x1108", "0x110A", "0x110B", "0x1300",
                              "0x1301", "0x1302"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory)
    try:
        listening = json.loads(serve.stdout.readline().decode("utf-8"))
        validate(listening, "event", "serve (listening)")
        base = f"http://127.0.0.1:{listening['port']}"
        q = "?token=schema-token"

        def state():
            return http(base + "/api/state" + q)
        wait_for(lambda: state().get("identification") and len(
            [v for v in state().get("variables", []) if "value" in v]) >= 7, 15)
        validate(state(), "pageState", "serve /api/state")
        for path, body in [("/api/write", {"id": "0x1104", "value": 303}),
                           ("/api/write", {"id": "0x110A", "value": "\u00fcber"}),
                           ("/api/write", {"id": "0x1104", "value": 70000}),
                           ("/api/ack", {"all": True})]:
            validate(http(base + path, body, "schema-token"), "pageResult", "serve " + path)
        validate(state(), "pageState", "serve /api/state after writes")
    finally:
        serve.terminate()
        serve.wait(timeout=10)


with tempfile.TemporaryDirectory(prefix="qmx-schema-") as directory:
    for part in PARTS:
        os.makedirs(os.path.join(directory, part), exist_ok=True)
        {"cli": check_cli, "bridge": check_bridge, "serve": check_serve,
         "discovery": check_discovery}[part](
            os.path.join(directory, part))
if failures:
    print("outputs that do not follow doc/schema.json:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("every output follows doc/schema.json")
