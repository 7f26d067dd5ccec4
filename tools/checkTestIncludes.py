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
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inl')
CHECKED = ('tests', 'fuzz', 'bench')


def sources(folder):
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            if n.endswith(SOURCE_EXT):
                yield os.path.join(root, n)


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
        for path in sources(os.path.join(src, top)):
            rel = os.path.relpath(path, src)
            with open(path, errors='replace') as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    where = f'{rel}:{lineno}'
                    if inc.startswith('tests/'):
                        if not os.path.isfile(os.path.join(src, inc)):
                            errors.append(f'{where}: "{inc}" names no file')
                        continue
                    local = os.path.normpath(os.path.join(os.path.dirname(path), inc))
                    if os.path.isfile(local) and local.startswith(tests + os.sep):
                        errors.append(f'{where}: "{inc}" is a test header: include it as '
                                      f'"{os.path.relpath(local, src)}"')
    for path in sources(os.path.join(src, 'prog')):
        with open(path, errors='replace') as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if m and m.group(1).startswith('tests/'):
                    errors.append(f'{os.path.relpath(path, src)}:{lineno}: "{m.group(1)}": prog/ includes no test code')
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
