#!/usr/bin/env python3
"""Fails when the front ends (tools/, python/qmxlib/) keep a copy of a rule the
library owns: a checksum, a table of value types or statuses, or an S-record
rule. They take these from include/qmxlib.h and include/qmxlib_protocol.h or
ask the library (QMX_CheckValue, QMX_CheckFirmwareFile).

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


def main(source_dir):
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
                    for number, line in enumerate(source, 1):
                        for what, pattern in RULES:
                            if pattern.search(line) and what not in CHECKED.get(relative, ()):
                                findings.append(f"  {relative}:{number}: {what}\n    {line.strip()}")
    if findings:
        print("the front ends keep copies of the library's rules:\n" + "\n".join(findings))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
