"""The source files of a folder and the includes of a file, as the include checks read them.

Both checks must see the same files in the same order and read an include line the same way, or one
passes what the other fails.
"""

import os
import re

# A quoted or bracketed include; the closing mark is the opening one's partner, as for the compiler.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:(")([^"]+)"|(<)([^>]+)>)')
HEADER_EXT = ('.h', '.hpp', '.inl')
SOURCE_EXT = ('.c', '.cc', '.cpp') + HEADER_EXT


def source_files(folder):
    """Path of each source and header below FOLDER, folders and names in sorted order."""
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            if n.endswith(SOURCE_EXT):
                yield os.path.join(root, n)


def include_lines(path):
    """(line number, '"' or '<', include text) of each include of PATH."""
    with open(path, errors='replace') as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield lineno, m.group(1) or m.group(3), m.group(2) or m.group(4)
