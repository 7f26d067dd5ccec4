#!/usr/bin/env python3
"""Link check of the documentation.

Every relative link in the given Markdown files (folders are searched for *.md)
must name a file or folder that exists inside SOURCE_DIR; a link with
"#heading" into a Markdown file (or "#heading" alone, into the same file) must
name one of that file's headings, spelled as the heading's anchor: lower case,
punctuation dropped, spaces as "-", and "-1", "-2", ... for repeats.

Links with a scheme (https:, mailto:) are not followed. Code spans and fenced
code blocks hold no links.

Usage: checkLinks.py SOURCE_DIR PATH...
Exit status: 0 all links resolve, 1 a link is broken, 2 usage error.
"""

import os
import re
import sys
import urllib.parse

FENCE_RE = re.compile(r'^\s*(```|~~~)')
HEADING_RE = re.compile(r'^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
CODE_SPAN_RE = re.compile(r'(`+)(.+?)\1')
# [text](target) and ![alt](target); the target may carry a "title".
INLINE_RE = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE_RE = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+"[^"]*")?\s*$')
SCHEME_RE = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')


def text_lines(path):
    """The file's lines outside fenced code, with code spans blanked: (number, line)."""
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    fence = None
    for number, line in enumerate(lines, 1):
        m = FENCE_RE.match(line)
        if m:
            if fence is None:
                fence = m.group(1)
            elif m.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line


def anchor(heading):
    """The anchor a heading gets: lower case, only letters, digits, '-', '_' and spaces, spaces as '-'."""
    text = CODE_SPAN_RE.sub(lambda m: m.group(2), heading)
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text)
    text = text.strip().lower()
    text = ''.join(c for c in text if c.isalnum() or c in '-_ ')
    return text.replace(' ', '-')


def anchors(path, cache):
    if path not in cache:
        seen, found = {}, set()
        for _, line in text_lines(path):
            m = HEADING_RE.match(line)
            if not m:
                continue
            a = anchor(m.group(2))
            n = seen.get(a, 0)
            seen[a] = n + 1
            found.add(a if n == 0 else f'{a}-{n}')
        cache[path] = found
    return cache[path]


def links(path):
    for number, line in text_lines(path):
        plain = CODE_SPAN_RE.sub(lambda m: ' ' * len(m.group(0)), line)
        m = REFERENCE_RE.match(plain)
        if m:
            yield number, m.group(1)
            continue
        for m in INLINE_RE.finditer(plain):
            yield number, m.group(1)


def check_file(root, path, cache):
    faults = []
    shown = os.path.relpath(path, root)
    for number, target in links(path):
        if not target or SCHEME_RE.match(target):
            continue
        where, _, heading = target.partition('#')
        where = urllib.parse.unquote(where)
        if where.startswith('/'):
            faults.append(f'{shown}:{number}: link "{target}" is absolute; links are relative to the file')
            continue
        dest = os.path.normpath(os.path.join(os.path.dirname(path), where)) if where else path
        if os.path.relpath(dest, root).startswith('..'):
            faults.append(f'{shown}:{number}: link "{target}" leaves the source tree')
            continue
        if not os.path.exists(dest):
            faults.append(f'{shown}:{number}: link "{target}" names no file ({os.path.relpath(dest, root)})')
            continue
        if heading:
            if not dest.endswith('.md') or os.path.isdir(dest):
                faults.append(f'{shown}:{number}: link "{target}" names a heading of a file that is no Markdown file')
            elif urllib.parse.unquote(heading).lower() not in anchors(dest, cache):
                faults.append(f'{shown}:{number}: link "{target}" names no heading of {os.path.relpath(dest, root)}')
    return faults


def main(argv):
    if len(argv) < 3 or argv[1] in ('-h', '--help'):
        print('usage: checkLinks.py SOURCE_DIR PATH...', file=sys.stderr if len(argv) < 3 else sys.stdout)
        return 2 if len(argv) < 3 else 0
    root = os.path.abspath(argv[1])
    files = []
    for arg in argv[2:]:
        path = os.path.join(root, arg)
        if os.path.isdir(path):
            for dirpath, dirnames, names in os.walk(path):
                dirnames.sort()
                files += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith('.md')]
        elif os.path.isfile(path):
            files.append(path)
        else:
            print(f'checkLinks.py: {arg} does not exist', file=sys.stderr)
            return 2
    cache, faults = {}, []
    for path in files:
        faults += check_file(root, path, cache)
    for fault in faults:
        print(fault)
    if not files:
        print('checkLinks.py: no Markdown files to check', file=sys.stderr)
        return 1
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
