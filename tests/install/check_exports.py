#!/usr/bin/env python3
"""check_exports.py HEADER DEF REFERENCE [LIBRARY]: the header's functions,
the Windows export list, the reference's entries and (given a library) its
exported symbols are the same names, with the same ordinals."""
import re
import subprocess
import sys


def header_exports(path):
    text = open(path).read()
    names = re.findall(r"QMX_API\s+[\w\s\*]+?\s+QMX_CALL\s+(\w+)\s*\(", text)
    # The ordinal is the number that ends the comment before each declaration.
    ordinals = {}
    for comment, name in re.findall(r"/\*((?:(?!\*/).)*?)\*/\s*QMX_API[^;]*?QMX_CALL\s+(\w+)",
                                    text, re.S):
        found = re.search(r"(\d+)\s*$", comment.strip())
        if found:
            ordinals[name] = int(found.group(1))
    return names, ordinals


def def_exports(path):
    return {name: int(ordinal) for name, ordinal in
            re.findall(r"^\s*(\w+)\s+@(\d+)", open(path).read(), re.M)}


def reference_entries(path):
    return re.findall(r"^### `?(\w+)`?", open(path).read(), re.M)


def library_exports(path):
    output = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                            capture_output=True, text=True).stdout
    names = set()
    for line in output.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "TtWiu" and fields[1] != "A":
            names.add(fields[2].split("@")[0])
    return names


def main():
    header, def_file, reference = sys.argv[1:4]
    names, ordinals = header_exports(header)
    failures = []
    if len(names) != len(set(names)):
        failures.append("the header declares a function twice")
    declared = set(names)
    windows = def_exports(def_file)
    if set(windows) != declared:
        failures.append(f"header and .def differ: {sorted(declared ^ set(windows))}")
    for name, ordinal in windows.items():
        if name in ordinals and ordinals[name] != ordinal:
            failures.append(f"{name}: ordinal {ordinals[name]} in the header, {ordinal} in the .def")
    entries = reference_entries(reference)
    missing = sorted(declared - set(entries))
    extra = sorted(set(entries) - declared)
    if missing:
        failures.append(f"no reference entry for {missing}")
    if extra:
        failures.append(f"reference entries for names the header does not declare: {extra}")
    if len(sys.argv) > 4:
        exported = library_exports(sys.argv[4])
        if exported != declared:
            failures.append(f"library exports differ from the header: {sorted(exported ^ declared)}")
    for failure in failures:
        print("check_exports:", failure, file=sys.stderr)
    print(f"{len(declared)} exports checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
