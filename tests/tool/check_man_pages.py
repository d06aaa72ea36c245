#!/usr/bin/env python3
"""check_man_pages.py BUILD SOURCE: the manual pages the build wrote render
without a warning, qmx(1) has every command of `qmx --help` and the sections
a manual page needs, qmx-sim(1) its options, and every export of qmxlib.h
has a section-3 page."""
import os
import re
import subprocess
import sys

build, source = sys.argv[1], sys.argv[2]
man = os.path.join(build, "man")
problems = []


def page(section, name):
    path = os.path.join(man, section, name)
    if not os.path.isfile(path):
        problems.append(f"no page {section}/{name}")
        return ""
    return open(path).read()


for section in ("man1", "man3"):
    for name in sorted(os.listdir(os.path.join(man, section))):
        path = os.path.join(man, section, name)
        done = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", path],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stderr.strip():
            problems.append(f"{section}/{name}: {done.stderr.strip()}")

qmx = page("man1", "qmx.1")
helptext = subprocess.run([os.path.join(build, "qmx"), "--help"], capture_output=True,
                          text=True).stdout
commands = re.findall(r"^  ([a-z][a-z-]*) {2,}", helptext.split("Subcommands:", 1)[1], re.M)
for command in commands:
    if not re.search(r"^\.SS " + re.escape(command.replace("-", "\\-")) + r"$", qmx, re.M):
        problems.append(f"qmx.1 has no section for the command {command}")
for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL OPTIONS", "COMMANDS", "EXIT STATUS",
                "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
    if f".SH {heading}\n" not in qmx:
        problems.append(f"qmx.1 has no {heading}")
for variable in ("QMX_PORT", "QMX_COM_DIR", "TMPDIR"):
    if variable.replace("_", "_") not in qmx:
        problems.append(f"qmx.1 does not name {variable}")

sim = page("man1", "qmx-sim.1")
for needed in (".SH EXIT STATUS", "\\-\\-port", "\\-\\-scenario", "\\-\\-version"):
    if needed not in sim:
        problems.append(f"qmx-sim.1 lacks {needed}")

header = open(os.path.join(source, "include", "qmxlib.h")).read()
for export in re.findall(r"QMX_CALL\s+(\w+)\s*\(", header):
    text = page("man3", export + ".3")
    if text and f".B #include <qmxlib.h>" not in text:
        problems.append(f"{export}.3 has no synopsis")
page("man3", "qmxlib.3")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
