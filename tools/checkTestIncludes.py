#!/usr/bin/env python3
"""Include check of the test-only headers.

A header that lives under tests/ is included by its path from the source tree's
root, "tests/...", so that no include of a test can pass for a header of prog/.
Fails when, in a file under tests/, fuzz/ or bench/,
  - a quoted include names a file under tests/ by any other path (beside the
    including file, or through "../"),
  - an include "tests/..." names no file;
and when a file under prog/ includes "tests/..." (the product never includes
test code).

Usage: checkTestIncludes.py SOURCE_DIR
Exit status: 0 sound, 1 a bad include (each named as FILE:LINE), 2 usage error.
"""

import os
import sys

sys.dont_write_bytecode = True  # the check runs over the source tree: it leaves no __pycache__ in it
from includeScan import include_lines, source_files

CHECKED = ('tests', 'fuzz', 'bench')


def quoted_includes(path):
    """(line number, include text) of each quoted include of PATH."""
    return ((lineno, inc) for lineno, quote, inc in include_lines(path) if quote == '"')


def main(argv):
    if len(argv) == 2 and argv[1] in ('-h', '--help'):
        print(__doc__.strip())
        return 0
    if len(argv) != 2 or argv[1].startswith('-') or not os.path.isdir(argv[1]):
        print('usage: checkTestIncludes.py SOURCE_DIR', file=sys.stderr)
        return 2
    src = os.path.abspath(argv[1])
    tests = os.path.join(src, 'tests')
    errors = []
    for top in CHECKED:
        for path in source_files(os.path.join(src, top)):
            rel = os.path.relpath(path, src)
            for lineno, inc in quoted_includes(path):
                where = f'{rel}:{lineno}'
                if inc.startswith('tests/'):
                    if not os.path.isfile(os.path.join(src, inc)):
                        errors.append(f'{where}: "{inc}" names no file')
                    continue
                local = os.path.normpath(os.path.join(os.path.dirname(path), inc))
                if os.path.isfile(local) and local.startswith(tests + os.sep):
                    errors.append(f'{where}: "{inc}" is a test header: include it as '
                                  f'"{os.path.relpath(local, src)}"')
    for path in source_files(os.path.join(src, 'prog')):
        for lineno, inc in quoted_includes(path):
            if inc.startswith('tests/'):
                errors.append(f'{os.path.relpath(path, src)}:{lineno}: "{inc}": prog/ includes no test code')
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
