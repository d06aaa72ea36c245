#!/usr/bin/env python3
"""Writes the manual pages: qmx(1) and qmx-sim(1) from the built programs'
own help (so that they never drift from the options), with the sections a
manual page has (exit status, environment, files, examples); and one
section-3 page per export from doc/reference.md, plus qmxlib(3).

    doc/make_man.py --qmx build/qmx --sim build/qmx-sim --version 1.0.0 --out build/man
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def roff(text):
    """Text for a roff line: backslashes, and a leading dot or quote, escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # Beyond ASCII as groff's named Unicode characters (em dash, times, ...).
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def help_of(program, args):
    done = subprocess.run([program] + args + ["--help"], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        sys.exit(f"make_man.py: {program} {' '.join(args)} --help failed: {done.stderr}")
    return done.stdout


def parse_help(text):
    """CLI11's help: the description, the usage line, and the entries of each
    section (Positionals, Options, Subcommands) as (names, description)."""
    description, usage, sections, section = [], "", {}, None
    for line in text.splitlines():
        if line.startswith("Usage:"):
            usage = line[len("Usage:"):].strip()
            section = ""
            continue
        heading = re.match(r"^(Positionals|Options|Subcommands):$", line)
        if heading:
            section = heading[1]
            sections[section] = []
            continue
        if section is None:
            description.append(line)
        elif section in sections:
            if not line.strip():
                section = ""
            elif re.match(r"^  \S", line):
                names, _, desc = line[2:].partition("  ")
                sections[section].append([names.strip(), [desc.strip()] if desc.strip() else []])
            elif sections[section]:
                sections[section][-1][1].append(line.strip())
    return description, usage, sections


def split_examples(lines):
    """Description lines and examples ("example: a" / "examples: a   b")."""
    prose, examples = [], []
    for line in lines:
        found = re.match(r"^\s*examples?: (.*)$", line)
        if found:
            examples.extend(part.strip() for part in re.split(r" {3,}", found[1]) if part.strip())
        else:
            prose.append(line.strip())
    return " ".join(p for p in prose if p), examples


def entries(out, items):
    for names, desc in items:
        if names.startswith("-h,--help"):
            continue
        out.append(".TP")
        out.append(".B " + roff(names))
        out.append(roff(" ".join(desc)))


def example_block(out, examples):
    out.append(".RS")
    out.append(".nf")
    out.extend(roff(example) for example in examples)
    out.append(".fi")
    out.append(".RE")


def header(name, section, version, title):
    return [f'.TH {name.upper()} {section} "" "qmxlib {version}" "{title}"']


def qmx_page(qmx, version):
    description, _, sections = parse_help(help_of(qmx, []))
    footer = help_of(qmx, []).split("Exit status:", 1)[1]
    tour = re.findall(r"^  (qmx .*?)(?: {2,}(.*))?$", footer, re.M)
    out = header("qmx", 1, version, "User Commands")
    out += [".SH NAME", "qmx \\- operate a QMX field controller over a serial line (Modbus RTU)",
            ".SH SYNOPSIS", ".B qmx", "[\\fIglobal options\\fR] \\fICOMMAND\\fR [\\fIarguments\\fR]",
            ".SH DESCRIPTION"]
    out.append(roff(" ".join(line.strip() for line in description[1:] if line.strip())))
    out.append(".PP")
    out.append(roff("Global options may come before or after the command. "
                    "Run qmx COMMAND --help for a command's arguments."))
    out.append(".SH GLOBAL OPTIONS")
    entries(out, sections.get("Options", []))
    out.append(".SH COMMANDS")
    for name, _ in sections.get("Subcommands", []):
        text = help_of(qmx, [name])
        lines = text.split("Usage:", 1)[0].splitlines()
        prose, examples = split_examples(lines)
        _, usage, subsections = parse_help(text)
        out.append(".SS " + roff(name))
        out.append(".B " + roff(usage.replace("./", "")))
        out.append(".PP")
        out.append(roff(prose))
        for kind in ("Positionals", "Options"):
            entries(out, subsections.get(kind, []))
        for sub, desc in subsections.get("Subcommands", []):
            out += [".TP", ".B " + roff(f"qmx {name} {sub}"), roff(" ".join(desc))]
        if examples:
            out.append(".PP")
            out.append("Examples:")
            example_block(out, examples)
    out += [".SH EXIT STATUS",
            ".TP", ".B 0", "Everything asked for succeeded.",
            ".TP", ".B 1", roff("The device or the library failed something asked for "
                                "(the rest is still printed)."),
            ".TP", ".B 2", roff("Usage error: an unknown command or option, a value out of range, "
                                "a wrong file extension, an unknown selection, a malformed port "
                                "text, no port named."),
            ".TP", ".B 130", roff("Interrupted by Ctrl-C (a running job is cancelled)."),
            ".SH ENVIRONMENT",
            ".TP", ".B QMX_PORT", roff("The port when --port is not given, e.g. COM3:115200 "
                                       "or /dev/ttyUSB0:19200."),
            ".TP", ".B QMX_COM_DIR", roff("A folder of COMn links: COMn names $QMX_COM_DIR/COMn "
                                          "instead of /dev/ttyS<n-1>."),
            ".TP", ".B TMPDIR", roff("Where the tool keeps its files ($TMPDIR/qmx-<uid>, "
                                     "/tmp when unset).")]
    if "QMX_SERVE_TOKEN" in help_of(qmx, ["serve"]):
        out += [".TP", ".B QMX_SERVE_TOKEN", roff("The access token of qmx serve, instead of "
                                                  "--token on the command line.")]
    out += [".SH FILES",
            ".TP", ".B $TMPDIR/qmx\\-<uid>/qmx.log",
            roff("The library's log of the last run (qmx log --file, qmx trace)."),
            ".SH EXAMPLES"]
    for command, meaning in tour:
        out += [".TP", ".B " + roff(command), roff(meaning or "")]
    out += [".SH SEE ALSO", "\\fBqmx\\-sim\\fR(1), \\fBqmxlib\\fR(3)"]
    return "\n".join(out) + "\n"


def sim_page(sim, version):
    text = help_of(sim, [])
    description, _, sections = parse_help(text)
    out = header("qmx-sim", 1, version, "User Commands")
    out += [".SH NAME", "qmx\\-sim \\- a simulated QMX field controller on a pseudo-terminal",
            ".SH SYNOPSIS", ".B qmx\\-sim", "[\\fIoptions\\fR]", ".SH DESCRIPTION",
            roff(" ".join(line.strip() for line in description if line.strip())),
            ".PP", roff("It prints one line when it listens (\"qmx-sim: listening on ...\") "
                        "and runs until interrupted (SIGINT, SIGTERM or SIGHUP)."),
            ".SH OPTIONS"]
    entries(out, sections.get("Options", []))
    out += [".SH EXIT STATUS",
            ".TP", ".B 0", "Stopped by a signal, or --version, --help, --print-default-scenario.",
            ".TP", ".B 1", roff("The simulator could not start (the COM name is in use, "
                                "no pseudo-terminal)."),
            ".TP", ".B 2", roff("Usage error: an unknown option, a malformed --port or "
                                "--dropout, a scenario file that cannot be read."),
            ".SH EXAMPLES"]
    example_block(out, ["qmx-sim --com-dir /tmp/com --port COM3:19200 &",
                        "QMX_COM_DIR=/tmp/com qmx --port COM3:19200 id"])
    out += [".SH SEE ALSO", "\\fBqmx\\fR(1), \\fBqmxlib\\fR(3)"]
    return "\n".join(out) + "\n"


def markdown_to_roff(lines):
    """The reference entry's markdown as roff: bullet lists, code blocks."""
    out, code = [], False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("```"):
            out.append(".fi" if code else ".nf")
            if code:
                out.append(".RE")
            else:
                out.insert(len(out) - 1, ".RS")
            code = not code
            continue
        if code:
            out.append(roff(line.rstrip()[2:] if line.startswith("  ") else line.rstrip()))
            continue
        if not stripped:
            continue
        text = re.sub(r"`([^`]*)`", r"\1", stripped)
        bullet = re.match(r"^- \*\*(.+?)\*\*: ?(.*)$", text)
        if bullet:
            out += [".TP", ".B " + roff(bullet[1]), roff(bullet[2])]
        else:
            out += [".PP", roff(text)]
    return out


def reference_pages(reference, version):
    text = open(reference).read()
    functions = text.split("## Functions", 1)[1]
    pages = {}
    for block in re.split(r"^### ", functions, flags=re.M)[1:]:
        lines = block.splitlines()
        name = lines[0].strip("` ")
        body = lines[1:]
        signature = ""
        for i, line in enumerate(body):
            if line.startswith("```c"):
                signature = body[i + 1].split("/*")[0].strip()
                body = body[:i] + body[i + 3:]
                break
        out = header(name, 3, version, "QMXLIB Functions")
        summary = next((line.strip() for line in body if line.strip()), "")
        purpose = re.split(r"[;(]|\. ", summary)[0].strip().rstrip(".:,")
        out += [".SH NAME", roff(f"{name} - {purpose[:1].lower()}{purpose[1:]}"),
                ".SH SYNOPSIS", ".nf", ".B #include <qmxlib.h>", ".PP", roff(signature), ".fi",
                ".SH DESCRIPTION"]
        out += markdown_to_roff(body)
        out += [".SH SEE ALSO", "\\fBqmxlib\\fR(3), \\fBqmx\\fR(1)"]
        pages[name] = "\n".join(out) + "\n"
    index = header("qmxlib", 3, version, "QMXLIB Functions")
    index += [".SH NAME", "qmxlib \\- operate one QMX field controller over a serial line",
              ".SH SYNOPSIS", ".nf", ".B #include <qmxlib.h>", ".fi", ".PP",
              "Link with \\fB\\-lqmxlib\\fR (pkg\\-config \\fBqmxlib\\fR).",
              ".SH DESCRIPTION",
              roff("Every function returns a 32-bit integer: unless its page says otherwise 1 "
                   "means success and 0 failure. QMX_GetLastError gives the status of the last "
                   "failed exchange, QMX_GetErrorText the reason of this thread's last call in "
                   "words."),
              ".SH FUNCTIONS"]
    for name in pages:
        index += [".TP", f"\\fB{roff(name)}\\fR(3)"]
    index += [".SH SEE ALSO", "\\fBqmx\\fR(1), \\fBqmx\\-sim\\fR(1)"]
    pages["qmxlib"] = "\n".join(index) + "\n"
    return pages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qmx", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--reference", default=os.path.join(ROOT, "doc", "reference.md"))
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    for section in ("man1", "man3"):
        os.makedirs(os.path.join(args.out, section), exist_ok=True)
    with open(os.path.join(args.out, "man1", "qmx.1"), "w") as page:
        page.write(qmx_page(args.qmx, args.version))
    with open(os.path.join(args.out, "man1", "qmx-sim.1"), "w") as page:
        page.write(sim_page(args.sim, args.version))
    for name, text in reference_pages(args.reference, args.version).items():
        with open(os.path.join(args.out, "man3", name + ".3"), "w") as page:
            page.write(text)


if __name__ == "__main__":
    main()
