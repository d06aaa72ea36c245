#!/usr/bin/env python3
"""Fails when the front ends (tools/, python/qmxlib/) keep a copy of a rule the
library owns: a checksum, a table of value types or statuses, an S-record
rule, or the lengths of the controller's frames. They take these from
include/qmxlib.h and include/qmxlib_protocol.h (qmx_request_length,
qmx_answer_length) or ask the library (QMX_CheckValue, QMX_CheckFirmwareFile).

    check_one_truth.py SOURCE_DIR"""
import os
import re
import sys

RULES = [
    ("a CRC-16 of its own (use qmx_crc16_modbus)", re.compile(r"0xA001", re.I)),
    ("a table of value type names (use QMX_VALUE_TYPES)",
     re.compile(r"""["']Int8["']\s*,\s*["']UInt8["']|["']UInt8["']\s*,\s*["']Int16["']""")),
    ("a table of status codes (use QMX_STATUSES)",
     re.compile(r"case\s+0x80F[B-F]\b|0x80F[B-F]\s*:\s*[\"']", re.I)),
    ("an S-record rule (use QMX_CheckFirmwareFile)",
     re.compile(r"kAddressBytes|AddressLength|line\[1\]\s*[=!<>]=?\s*'[0-9]'|SRecordProblem")),
]

# Copies that a test holds equal to the headers.
CHECKED = {
    # python/tests/test_vocabulary.py compares them with the headers.
    "python/qmxlib/controller.py": {"a table of value type names (use QMX_VALUE_TYPES)"},
    "python/qmxlib/errors.py": {"a table of status codes (use QMX_STATUSES)"},
}
EXEMPT = set()

SUFFIXES = (".cpp", ".h", ".py", ".js", ".html")

LAYOUTS = "the controller's frame lengths (use qmx_request_length, qmx_answer_length)"
# A case label of a controller code (or the tunnel's function) ...
CONTROLLER_CASE = re.compile(
    r"^\s*case\s+(0x(2B0E|4[1248]0[0-9A-F]|6[45][0-9A-F]{2}|6E(01)?|FF0[1-4])|"
    r"QMX_(TUNNEL_)?REQUEST_\w+|QMX_TUNNEL_FUNCTION)\s*:", re.I)
# ... whose statements give a frame length: a number, or a length byte plus one.
LENGTH = re.compile(
    r"return\s+\d+u?\s*;|return\b.*\bKnown\s*\(\s*\d|"
    r"return\b.*\w\[\s*\d+\s*\]\s*\+\s*\d+u?\b|return\b.*\b\d+u?\s*\+\s*\w+\[\s*\d+\s*\]|"
    r"\b28u?\s*\*\s*\w+\[\s*7\s*\]")
CASE_OR_END = re.compile(r"^\s*(case\b|default\s*:|break\s*;|})")


def layout_copies(lines):
    """The numbers of lines that give a controller frame's length in a case of its code."""
    found = []
    for number, line in enumerate(lines, 1):
        if not CONTROLLER_CASE.search(line):
            continue
        for offset, body in enumerate(lines[number:number + 8]):
            if CASE_OR_END.search(body):
                if body.lstrip().startswith("case") or body.lstrip().startswith("default"):
                    if offset == 0 or CONTROLLER_CASE.search(body):
                        break  # more labels of the same group: judged on their own
                break
            if LENGTH.search(body):
                found.append(number + offset + 1)
                break
    return sorted(set(found))


def self_test():
    copies = [
        "    case 0x4101:\n    case 0x6407:\n      return 8;\n",
        "    case QMX_REQUEST_READ_VARIABLE:  // id\n      return p.size() < 8 ? NeedMore() : Known(10u + p[7]);\n",
        "    case 0x4201:\n      return p.size() >= 8 ? p[7] + 10u : 0;\n",
        "    case 0x6503:\n    case 0x6504:\n      return exactIf(a.size() == 10u + 28u * a[7]);\n",
        "    case QMX_REQUEST_WRITE_VARIABLE:\n      return Known(8);\n",
    ]
    meanings = [
        "    case 0x4101:\n      return has(6) ? \"read \" + Hex4(Be16(r, 4)) : \"read\";\n",
        "    case 0x2B0E:\n      identAnswers.push_back(a);\n      break;\n",
        "    case QMX_REQUEST_READ_CLOCK:\n      return FromLayout(qmx_answer_length(nullptr, 0, p.data(), p.size(), nullptr));\n",
    ]
    for sample in copies:
        if not layout_copies(sample.splitlines(True)):
            return f"a copy of a layout went unseen:\n{sample}"
    for sample in meanings:
        if layout_copies(sample.splitlines(True)):
            return f"a decoder was taken for a layout:\n{sample}"
    return None


def main(source_dir):
    problem = self_test()
    if problem:
        print("check_one_truth.py itself: " + problem)
        return 2
    findings = []
    for top in ("tools", os.path.join("python", "qmxlib")):
        for root, dirs, files in os.walk(os.path.join(source_dir, top)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(root, name)
                relative = os.path.relpath(path, source_dir).replace(os.sep, "/")
                if relative in EXEMPT:
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    lines = source.readlines()
                for number, line in enumerate(lines, 1):
                    for what, pattern in RULES:
                        if pattern.search(line) and what not in CHECKED.get(relative, ()):
                            findings.append(f"  {relative}:{number}: {what}\n    {line.strip()}")
                if LAYOUTS not in CHECKED.get(relative, ()):
                    for number in layout_copies(lines):
                        findings.append(f"  {relative}:{number}: {LAYOUTS}\n    "
                                        f"{lines[number - 1].strip()}")
    if findings:
        print("the front ends keep copies of the library's rules:\n" + "\n".join(findings))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
