#!/usr/bin/env python3
"""Every source and header under the given folders opens with a comment saying
what the file holds (after '#pragma once' in headers)."""
import os
import sys

EXTENSIONS = (".h", ".cpp", ".c", ".inl")
USAGE = "usage: checkOpeningLines.py SOURCE_ROOT FOLDER..."


def opening_line(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            s = line.strip()
            if not s or s == "#pragma once":
                continue
            return s
    return ""


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        print("Lists every .h, .cpp, .c and .inl file under SOURCE_ROOT/FOLDER whose first line")
        print("(after '#pragma once') is no comment. Exit 0: none; 1: some; 2: bad arguments.")
        return 0
    if len(sys.argv) < 3:
        print(USAGE, file=sys.stderr)
        return 2
    root = sys.argv[1]
    # A folder that moved would otherwise pass with nothing checked.
    for folder in sys.argv[2:]:
        if not os.path.isdir(os.path.join(root, folder)):
            print(f"checkOpeningLines.py: {os.path.join(root, folder)}: no such folder", file=sys.stderr)
            return 2
    missing = []
    for folder in sys.argv[2:]:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.join(dirpath, name)
                first = opening_line(path)
                if not (first.startswith("//") or first.startswith("/*")):
                    missing.append(os.path.relpath(path, root))
    for p in sorted(missing):
        print(f"{p}: no opening comment saying what the file holds")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
