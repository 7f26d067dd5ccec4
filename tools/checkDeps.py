#!/usr/bin/env python3
"""Dependency check of the libraries and tools under prog/.

Reads build/sk_units.txt (written by CMake: each unit's folder, sources and
declared DEPS / PUBLIC_DEPS) and fails when
  - a unit's file includes a project header of a library the unit does not
    declare (directly, or through a chain of PUBLIC_DEPS of what it declares),
  - a project header is included with <...> or through a path that is not
    relative to prog/ (the one include root), or lies in no library's folder,
  - the declared dependencies between the project's libraries form a cycle,
  - a library declares one of a layer above its own, or of its own where that
    layer's libraries do not share (LAYERS), or a library under prog/ has no
    layer,
  - a private header is included by a file of another unit, or a test seam
    by a file of another unit under prog/ (docs/architecture.md).

A header is private when its opening comment (the first line after
"#pragma once") begins "// Private to"; it is a test seam when that line
begins "// Test seam of". A private header may be included by its own unit's
files only; a test seam by those and by the tests, fuzz targets and
benchmarks (tests/, fuzz/, bench/), which may include no private header. A
library whose folder lies directly in another library's folder is a floor of
that library, whose folder is its face: the private headers and test seams of
a floor are its face's, which every unit below the face's folder may include
and no other.

A header belongs to the library of the deepest folder above it that holds a
library. Dependencies on targets that are not project units (Threads::Threads,
ZLIB::ZLIB, ...) are ignored.

Usage: checkDeps.py SOURCE_DIR MANIFEST
"""

import os
import sys

sys.dont_write_bytecode = True  # the check runs over the source tree: it leaves no __pycache__ in it
from includeScan import HEADER_EXT, include_lines, source_files

PRIVATE_MARK = '// Private to'
SEAM_MARK = '// Test seam of'
OUTSIDE_DIRS = ('tests', 'fuzz', 'bench')  # files that belong to no unit of prog/


# Every library of prog/ from the top down, one row a layer, in the order docs/architecture.md draws them. A
# library may declare only libraries of the rows below its own, and in a row marked SHARED also those of its own
# row (the cycle check keeps those apart); a library of prog/ with no row fails the check. content and window
# share a layer and use neither the other; what a lower one needs from above, the upper one hands it (hooks,
# slots, page reads, the downloader's action table).
SHARED, OWN = True, False
LAYERS = [
    ('tools', SHARED, ('crashreporter_lib', 'ixpbuild_lib', 'respackbuild_core', 'vromfsbuild_core', 'webstub_lib',
                       'zipsign_lib')),
    ('process entry', OWN, ('tarselInclude_startup',)),
    ('launcher app', OWN, ('launcher_app',)),
    ('launcher content, window', OWN, ('launcher_content', 'launcher_window')),
    ('launcher services', OWN, ('launcher_services',)),
    ('launcher scriptApi', OWN, ('launcher_scriptApi',)),
    ('launcher base', OWN, ('launcher_base',)),
    ('downloader face', OWN, ('ixvane_downloader',)),
    ('downloader transfer', OWN, ('ixvane_downloader_transfer',)),
    ('downloader actions', OWN, ('ixvane_downloader_actions',)),
    ('downloader project', OWN, ('ixvane_downloader_project',)),
    ('downloader engine', OWN, ('ixvane_downloader_engine',)),
    ('downloader package', OWN, ('ixvane_downloader_package',)),
    ('script host', SHARED, ('gamelibs_lorrow_vmSetup', 'gamelibs_lorrow_http', 'gamelibs_lorrow_modules',
                             'gamelibs_lorrow_frp', 'gamelibs_lorrow_nativeModules', 'gamelibs_lorrow_sqModules',
                             'gamelibs_lorrow_bindLorrow', 'gamelibs_lorrow_bindLorrowEx')),
    ('script runtime, client library', SHARED, ('lorrow', 'lorrow_stdlib', 'ixvane_session', 'ixvane_http',
                                                'ixvane_base', 'ixvane_respatch')),
    ('engine libraries', SHARED, ('engine2_core', 'engine2_startup', 'engine2_textureMeta', 'engine2_dataBlock',
                                  'engine2_ioSys', 'engine2_math', 'engine2_msgbox', 'gamelibs_statsd')),
    ('engine base', SHARED, ('engine2_osApiWrappers', 'engine2_coreUtil', 'engine2_memory', 'engine2_base')),
    ('platform', SHARED, ('platform_app', 'platform_crashkit', 'platform_machineid', 'platform_runloop',
                          'platform_sciter', 'sciter_engine', 'platform_shell', 'platform_steam', 'platform_window')),
]


def layer_errors(units, prog, layers=None):
    layers = LAYERS if layers is None else layers
    rank, shared = {}, {}
    for i, (_, share, names) in enumerate(layers):
        for name in names:
            rank[name] = i
            shared[name] = share
    errors = [f'LAYERS names {name}, which is no library' for name in sorted(rank) if name not in units]
    for u in sorted(units.values(), key=lambda u: u.name):
        if u.kind == 'library' and u.folder.startswith(prog + os.sep) and u.name not in rank:
            errors.append(f'{u.name}: a library of prog/ with no row in LAYERS')
        if u.name not in rank:
            continue
        for d in sorted(set(u.deps + u.public)):
            if d not in rank:
                continue
            if rank[d] < rank[u.name]:
                errors.append(f'{u.name} declares {d}, which is in a layer above it')
            elif rank[d] == rank[u.name] and not shared[u.name]:
                errors.append(f'{u.name} declares {d}, which is in its own layer')
    return errors


class Unit:
    def __init__(self, name, kind, folder):
        self.name, self.kind, self.folder = name, kind, folder
        self.sources, self.deps, self.public = [], [], []


def read_manifest(path):
    units = {}
    with open(path) as f:
        for line in f:
            words = line.replace(';', ' ').split()
            if not words:
                continue
            if words[0] == 'unit':
                units[words[1]] = Unit(words[1], words[2], os.path.abspath(words[3]))
                continue
            u = units[words[1]]
            if words[0] == 'sources':
                u.sources = [os.path.abspath(os.path.join(u.folder, s)) for s in words[2:]]
            elif words[0] == 'deps':
                u.deps = words[2:]
            elif words[0] == 'public':
                u.public = words[2:]
    for u in units.values():
        u.deps = [d for d in u.deps if d in units]
        u.public = [d for d in u.public if d in units]
    return units


def find_cycle(units):
    """Returns one cycle as a list of names, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in units[n].deps + units[n].public:
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                c = visit(d)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(units):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def visibility(path):
    """'private', 'seam' or None, from the header's opening comment."""
    if not path.endswith(HEADER_EXT):
        return None
    with open(path, errors='replace') as f:
        for line in f:
            line = line.strip()
            if not line or line == '#pragma once':
                continue
            if line.startswith(PRIVATE_MARK):
                return 'private'
            if line.startswith(SEAM_MARK):
                return 'seam'
            return None
    return None


def includes(path, prog):
    """(line number, quote, include text, project path or None) of each include of PATH."""
    for lineno, quote, inc in include_lines(path):
        target = os.path.normpath(os.path.join(prog, inc))
        if not os.path.isfile(target):
            # A path beside the file ("../../prog/...") reaches the same header.
            target = os.path.normpath(os.path.join(os.path.dirname(path), inc))
            if not (target.startswith(prog + os.sep) and os.path.isfile(target)):
                target = None
        yield lineno, quote, inc, target


def reachable(units, name):
    """What NAME may include: itself, what it declares, and what those export
    through PUBLIC_DEPS, transitively."""
    seen = {name}
    todo = list(units[name].deps + units[name].public)
    while todo:
        d = todo.pop()
        if d in seen:
            continue
        seen.add(d)
        todo.extend(units[d].public)
    return seen


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src_dir = os.path.abspath(argv[1])
    prog = os.path.join(src_dir, 'prog')
    units = read_manifest(argv[2])
    errors = []

    errors.extend(layer_errors(units, prog))
    cycle = find_cycle(units)
    if cycle:
        errors.append('declared dependencies form a cycle: ' + ' -> '.join(cycle))

    # Owner of a file: explicit sources first, then the library (else any
    # unit) of the deepest folder holding one.
    by_source = {}
    by_folder = {}
    for u in units.values():
        for s in u.sources:
            by_source.setdefault(s, u.name)
        prev = by_folder.get(u.folder)
        if prev is None or (units[prev].kind != 'library' and u.kind == 'library'):
            by_folder[u.folder] = u.name

    def owner(path):
        if path in by_source:
            return by_source[path]
        d = os.path.dirname(path)
        while d.startswith(prog):
            if d in by_folder:
                return by_folder[d]
            d = os.path.dirname(d)
        return None

    # Files of each unit: its sources and the headers of its folder(s).
    files = {}
    for p in source_files(prog):
        o = owner(p)
        if o is None:
            errors.append(f'{os.path.relpath(p, src_dir)}: lies in no library or tool folder')
        else:
            files.setdefault(o, []).append(p)

    def face_folder(name):
        """The folder of the library NAME is a floor of, or None."""
        parent = os.path.dirname(units[name].folder)
        o = by_folder.get(parent)
        return parent if o and units[o].kind == 'library' else None

    def may_see(name, o):
        """Whether unit NAME may include the private headers and seams of O."""
        if name == o:
            return True
        face = face_folder(o)
        return face is not None and (units[name].folder + os.sep).startswith(face + os.sep)

    kinds = {}

    def kind(path):
        if path not in kinds:
            kinds[path] = visibility(path)
        return kinds[path]

    for name in sorted(files):
        allowed = reachable(units, name)
        for path in files[name]:
            rel = os.path.relpath(path, src_dir)
            for lineno, quote, inc in include_lines(path):
                target = os.path.normpath(os.path.join(prog, inc))
                local = os.path.normpath(os.path.join(os.path.dirname(path), inc))
                where = f'{rel}:{lineno}'
                if not os.path.isfile(target):
                    if quote == '"' and os.path.isfile(local) and local.startswith(prog):
                        if os.path.dirname(local) != os.path.dirname(path):
                            errors.append(f'{where}: "{inc}" is not a path from prog/')
                            continue
                        target = local
                    else:
                        continue  # a system or third-party header
                if quote == '<':
                    errors.append(f'{where}: project header <{inc}> must be included with quotes')
                o = owner(target)
                if o is None:
                    errors.append(f'{where}: "{inc}" lies in no library')
                elif o not in allowed:
                    errors.append(f'{where}: {name} includes "{inc}" of {o}, which {name} does not declare')
                elif kind(target) and not may_see(name, o):
                    what = 'private header' if kind(target) == 'private' else 'test seam'
                    errors.append(f'{where}: {name} includes "{inc}", a {what} of {o}')

    # Tests, fuzz targets and benchmarks reach a library through its public headers and test seams.
    outside = 0
    for top in OUTSIDE_DIRS:
        for path in source_files(os.path.join(src_dir, top)):
            outside += 1
            for lineno, quote, inc, target in includes(path, prog):
                if target and kind(target) == 'private':
                    errors.append(f'{os.path.relpath(path, src_dir)}:{lineno}: "{inc}" is a private header of '
                                  f'{owner(target)}; use its public headers or a test seam')

    for e in errors:
        print('checkDeps: ' + e)
    print(f'checkDeps: {len(units)} units, {sum(len(v) for v in files.values())} files, '
          f'{outside} files outside prog/, {len(errors)} problems')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
