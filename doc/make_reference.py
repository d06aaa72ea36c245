#!/usr/bin/env python3
"""Writes doc/reference.md: for every function that include/qmxlib.h
declares, its C signature, ordinal and summary (taken from the header),
followed by the hand-written details of doc/reference-notes.md; and
doc/qmxlib-x86.def, the export list with the __stdcall decorations that an
MSVC import library for 32-bit Windows needs (name@bytes of arguments).

    doc/make_reference.py            rewrite both files
    doc/make_reference.py --check    fail when either is not current

Both also check the status codes that the notes and the README state against
the header's QMX_STATUSES(X) table (which the tests use): every status table
lists exactly the library's own codes, and every code an entry names is one
of them or a Modbus exception (0x8000 + e); and the refusals that
tests/api/documented_statuses.json lists (a device test makes each one):
the entry of the export states the case's status and does not promise
"always 1" for a refusal that returns 0, and no status table row that speaks
of the case (its words) gives another code.

The notes open with general sections (status codes, refusals, settings, job
states, ...) before the first export's "## NAME"; the reference keeps them
ahead of its index. The notes hold the one status table that must exist; a
status table in any other hand-written document (README.md, CONTRIBUTING.md,
doc/*.md) is checked the same way. Links between the hand-written documents
must lead to a file and heading that exist, and the README must name every
document of doc/.
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "include", "qmxlib.h")
NOTES = os.path.join(ROOT, "doc", "reference-notes.md")
OUTPUT = os.path.join(ROOT, "doc", "reference.md")
X86_DEF = os.path.join(ROOT, "doc", "qmxlib-x86.def")
README = os.path.join(ROOT, "README.md")
# Refusals as a device test makes them: export, case, result, status, words.
DOCUMENTED_STATUSES = os.path.join(ROOT, "tests", "api", "documented_statuses.json")

STATUS_ENTRY = re.compile(r'X\(\s*(0x[0-9A-Fa-f]+)\s*,\s*(\w+)\s*,\s*"([^"]*)"\s*\)')
STATUS_CODE = re.compile(r"\b0x80[0-9A-Fa-f]{2}\b")
EXCEPTION_BASE = 0x8000
# Hand-written documents that may state statuses (the reference is made here).
DOCUMENTS = [os.path.relpath(README, ROOT), "CONTRIBUTING.md"] + sorted(
    os.path.join("doc", name) for name in os.listdir(os.path.join(ROOT, "doc"))
    if name.endswith(".md") and name not in ("reference.md", "reference-notes.md"))

DECLARATION = re.compile(
    r"/\*(?P<comment>(?:(?!\*/).)*?)\*/\s*"
    r"QMX_API\s+(?P<result>[\w\s\*]+?)\s+QMX_CALL\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\);",
    re.S)


def declarations():
    text = open(HEADER).read()
    found = []
    for match in DECLARATION.finditer(text):
        comment = " ".join(line.strip(" *") for line in match["comment"].splitlines()).strip()
        ordinal = re.search(r"(\d+)\s*$", comment)
        summary = comment[:ordinal.start()].strip() if ordinal else comment
        args = " ".join(match["args"].split())
        found.append({"name": match["name"], "result": " ".join(match["result"].split()),
                      "args": args, "ordinal": int(ordinal[1]) if ordinal else None,
                      "summary": summary})
    return found


def notes():
    """The general sections before the first export's entry, and the entries.
    Until an export's name heads a section, "## " headings are general ones."""
    exports = {e["name"] for e in declarations()}
    sections, name, intro = {}, None, []
    for line in open(NOTES).read().splitlines():
        heading = re.match(r"^## (\w+)\s*$", line)
        if heading and (name is not None or heading[1] in exports):
            name = heading[1]
            sections[name] = []
        elif name is None:
            intro.append(line)
        else:
            sections[name].append(line)
    return "\n".join(intro).strip(), {k: "\n".join(v).strip() for k, v in sections.items()}


def header_statuses():
    """The library's own statuses, code -> name, from QMX_STATUSES(X)."""
    text = open(HEADER).read()
    macro = re.search(r"#define QMX_STATUSES\(X\)((?:.*\\\n)*.*)", text)
    if not macro:
        sys.exit("make_reference: include/qmxlib.h defines no QMX_STATUSES(X)")
    return {int(code, 16): name for code, name, _ in STATUS_ENTRY.findall(macro[1])}


def status_table_codes(text):
    """The codes in the first column of a "| Status | Meaning |" table."""
    lines = text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if re.match(r"^\|\s*Status\s*\|", line))
    except StopIteration:
        return None
    codes = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cell = line.split("|")[1].strip()
        if re.fullmatch(r"0x[0-9A-Fa-f]+", cell):
            codes.append(int(cell, 16))
    return codes


def status_table_rows(text):
    """(code, meaning) of every row of the first "| Status | Meaning |" table."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines)
                  if re.match(r"^\|\s*Status\s*\|", line)), None)
    rows = []
    for line in lines[start + 2:] if start is not None else []:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.split("|")[1:-1]]
        if len(cells) >= 2:
            rows.append((cells[0], cells[1]))
    return rows


def entry_line(body, field):
    return next((line for line in body.splitlines() if line.startswith(f"- **{field}**")), "")


def documented_case_problems(details, tables):
    problems = []
    for row in json.load(open(DOCUMENTED_STATUSES))["cases"]:
        name, case = row["export"], row["case"]
        body = details.get(name)
        if body is None:
            problems.append(f"{name}: no entry, but its refusal \"{case}\" is tested")
            continue
        if row["returns"] != 1 and "always 1" in entry_line(body, "Returns"):
            problems.append(f"{name}: \"Returns\" says always 1, but \"{case}\" returns "
                            f"{row['returns']}")
        status = row["status"]
        if status is None:
            continue
        if status.lower() not in entry_line(body, "Status").lower():
            problems.append(f"{name}: \"Status\" does not name {status} for \"{case}\"")
        for where, rows in tables:
            for code, meaning in rows:
                if code.lower() != status.lower() and any(
                        word.lower() in meaning.lower() for word in row["words"]):
                    problems.append(f"{where}: the row of {code} speaks of \"{case}\" "
                                    f"({name}), which gives {status}")
    return problems


def status_problems():
    """What the documents say about statuses that the header's table and the
    tested refusals do not."""
    own = header_statuses()
    problems = []
    intro, details = notes()
    documents = {where: open(os.path.join(ROOT, where)).read()
                 for where in DOCUMENTS if os.path.exists(os.path.join(ROOT, where))}
    tables = [("doc/reference-notes.md", status_table_rows(intro))] + [
        (where, status_table_rows(text)) for where, text in documents.items()]
    problems += documented_case_problems(details, tables)
    # Every document gives the same cost of a silent port in a scan.
    silent = re.compile(r"stays\s+silent\s+costs\s+about\s+([\d.]+)\s*s")
    costs = {where: silent.findall(" ".join(text.split()))
             for where, text in [("doc/reference-notes.md", open(NOTES).read())] +
             list(documents.items())}
    if len({cost for found in costs.values() for cost in found}) > 1:
        problems.append(f"the cost of a silent port in a scan differs: {costs}")
    if status_table_codes(intro) is None:
        problems.append("doc/reference-notes.md: no status table")
    for where, text in [("doc/reference-notes.md", intro)] + list(documents.items()):
        listed = status_table_codes(text)
        if listed is None:
            continue
        if sorted(listed) != sorted(own):
            problems.append(f"{where}: the status table lists {[hex(c) for c in listed]}, "
                            f"the header {[hex(c) for c in sorted(own)]}")
    for name, body in details.items():
        for line in body.splitlines():
            if not line.startswith("- **Status**"):
                continue
            for code in STATUS_CODE.findall(line):
                value = int(code, 16)
                # 0x8000 + e for exception e; the library's own codes lie above them.
                if value not in own and value >= min(own):
                    problems.append(f"{name}: status {code} is not one of QMX_STATUSES")
    return problems


LINK = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks as -."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    return {slug(line.lstrip("#")) for line in open(path).read().splitlines()
            if re.match(r"^#{1,6} ", line)}


def link_problems():
    """Links of the hand-written documents that lead nowhere, and documents
    of doc/ that the README does not name."""
    problems = []
    for where in DOCUMENTS + [os.path.relpath(NOTES, ROOT)]:
        path = os.path.join(ROOT, where)
        if not os.path.exists(path):
            continue
        for target in LINK.findall(open(path).read()):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, mailto: and the like
            file_part, _, anchor = target.partition("#")
            goal = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(goal):
                problems.append(f"{where}: the link {target} leads to no file")
            elif anchor and goal.endswith(".md") and anchor not in anchors(goal):
                problems.append(f"{where}: the link {target} leads to no heading")
    readme = open(README).read()
    for where in DOCUMENTS:
        if where.startswith("doc" + os.sep) and where not in readme:
            problems.append(f"README.md does not name {where}")
    return problems


def render():
    exports = declarations()
    intro, details = notes()
    unknown = sorted(set(details) - {e["name"] for e in exports})
    if unknown:
        sys.exit(f"make_reference: notes for names the header does not declare: {unknown}")
    out = ["# QMXLIB reference", "",
           "<!-- Generated by doc/make_reference.py from include/qmxlib.h and "
           "doc/reference-notes.md; edit those. -->", "", intro, "", "## Index", ""]
    for e in sorted(exports, key=lambda e: e["ordinal"] or 0):
        anchor = e["name"].lower()
        out.append(f"- {e['ordinal']}: [`{e['name']}`](#{anchor}) — {e['summary']}")
    out += ["", "## Functions", ""]
    for e in exports:
        out += [f"### `{e['name']}`", "", "```c",
                f"{e['result']} {e['name']}({e['args'] or 'void'});  /* ordinal {e['ordinal']} */",
                "```", "", e["summary"], ""]
        body = details.get(e["name"])
        out += [body if body else "*(No further notes.)*", ""]
    return "\n".join(out).rstrip() + "\n"


def stack_bytes(args):
    """Bytes of arguments a 32-bit __stdcall function pops: 8 for a double,
    4 for every other argument (pointers and integers up to 32 bits)."""
    if args in ("", "void"):
        return 0
    return sum(8 if re.match(r"\s*double\b", a) else 4 for a in args.split(","))


def render_x86_def():
    lines = ["; Generated by doc/make_reference.py from include/qmxlib.h.",
             "; For an MSVC import library of the 32-bit QMXLIB.dll, whose __stdcall",
             "; exports carry no decoration:  lib /def:qmxlib-x86.def /machine:x86 /out:QMXLIB.lib",
             "LIBRARY QMXLIB", "EXPORTS"]
    for e in sorted(declarations(), key=lambda e: e["ordinal"] or 0):
        lines.append(f"  {e['name']}@{stack_bytes(e['args'])} @{e['ordinal']}")
    return "\n".join(lines) + "\n"


def main():
    problems = status_problems() + link_problems()
    if problems:
        for problem in problems:
            print(f"make_reference: {problem}", file=sys.stderr)
        return 1
    text = render()
    x86 = render_x86_def()
    if "--check" in sys.argv[1:]:
        current = open(OUTPUT).read() if os.path.exists(OUTPUT) else ""
        current_def = open(X86_DEF).read() if os.path.exists(X86_DEF) else ""
        if current != text or current_def != x86:
            print("doc/reference.md or doc/qmxlib-x86.def is not current: run "
                  "doc/make_reference.py", file=sys.stderr)
            return 1
        missing = [e["name"] for e in declarations() if e["name"] not in notes()[1]]
        if missing:
            print(f"doc/reference-notes.md has no entry for {missing}", file=sys.stderr)
            return 1
        return 0
    with open(OUTPUT, "w") as out:
        out.write(text)
    with open(X86_DEF, "w") as out:
        out.write(x86)
    return 0


if __name__ == "__main__":
    sys.exit(main())
