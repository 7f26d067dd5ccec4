#!/bin/sh
# The dependency check over small trees made for the run: a private header reaches only its own library, a
# test seam also the tests, fuzz targets and benchmarks, and the check names each include that breaks this,
# one line each. The trees are made here: their bad includes would fail the check of the real tree.
set -u
check=$1
. "$(dirname "$0")/../../testUtil/fixtureTree.sh"

# The check with the layer table LAYERS (Python rows; default: libb above liba) in place of the real tree's.
check_with() {
  python3 -B -c 'import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import checkDeps
from checkDeps import OWN, SHARED
checkDeps.LAYERS = eval(os.environ["LAYERS"])
sys.exit(checkDeps.main(sys.argv[1:]))' "$check" "$@"
}
LAYERS='[("b", OWN, ("libb",)), ("a", OWN, ("liba",))]'
export LAYERS

good=$tmp/good
mk "$good/prog/liba/a.h" '#pragma once
// What liba offers everyone.
int a();'
mk "$good/prog/liba/aPriv.h" '#pragma once

// Private to liba'"'"'s sources.
int aPriv();'
mk "$good/prog/liba/aSeam.h" '#pragma once
// Test seam of liba.
int aSeam();'
mk "$good/prog/liba/a.cpp" '// liba itself may include all three, by its path or beside it.
#include "liba/a.h"
#include "liba/aPriv.h"
#include "aSeam.h"'
mk "$good/prog/liba/part/aPart.cpp" '// A folder of liba that holds no library of its own is liba.
#include "liba/aPriv.h"'
mk "$good/prog/libb/b.cpp" '// libb declares liba: its public header only.
#include "liba/a.h"'
mk "$good/tests/liba/test_a.cpp" '#include "liba/a.h"
#include "liba/aSeam.h"'
mk "$good/tests/liba/aFixture.h" '#pragma once
#include "liba/aSeam.h"'
mk "$good/fuzz/liba/fuzzA.cpp" '#include "liba/aSeam.h"'
mk "$good/bench/liba/benchA.cpp" '#include "liba/aSeam.h"'

manifest() {
  cat > "$2" << MANIFEST
unit liba library $1/prog/liba
sources liba $1/prog/liba/a.cpp $1/prog/liba/part/aPart.cpp
deps liba
public liba
unit libb library $1/prog/libb
sources libb $1/prog/libb/b.cpp
deps libb liba
public libb
MANIFEST
}

manifest "$good" "$tmp/good.txt"
out=$(check_with "$good" "$tmp/good.txt" 2>&1)
status=$?
expected='checkDeps: 2 units, 6 files, 4 files outside prog/, 0 problems'
if [ $status -ne 0 ] || [ "$out" != "$expected" ]; then
  echo "good tree: exit $status, expected 0; output:"; echo "$out"; fail=1
fi

bad=$tmp/bad
cp -r "$good" "$bad"
mk "$bad/prog/libb/bLeak.cpp" '// Neither the private header nor the seam of another library.
#include "liba/a.h"
#include "liba/aPriv.h"
#include "liba/aSeam.h"'
mk "$bad/tests/liba/test_priv.cpp" '#include "liba/a.h"
#include "liba/aPriv.h"'
mk "$bad/tests/liba/privFixture.h" '#pragma once
#include "liba/aPriv.h"'
mk "$bad/fuzz/liba/fuzzPriv.cpp" '#include "liba/aPriv.h"
#include "../../prog/liba/aPriv.h"'
mk "$bad/bench/liba/benchPriv.cpp" '#include "liba/aPriv.h"'
manifest "$bad" "$tmp/bad.txt"
out=$(check_with "$bad" "$tmp/bad.txt" 2>&1)
status=$?
expected='checkDeps: prog/libb/bLeak.cpp:3: libb includes "liba/aPriv.h", a private header of liba
checkDeps: prog/libb/bLeak.cpp:4: libb includes "liba/aSeam.h", a test seam of liba
checkDeps: tests/liba/privFixture.h:2: "liba/aPriv.h" is a private header of liba; use its public headers or a test seam
checkDeps: tests/liba/test_priv.cpp:2: "liba/aPriv.h" is a private header of liba; use its public headers or a test seam
checkDeps: fuzz/liba/fuzzPriv.cpp:1: "liba/aPriv.h" is a private header of liba; use its public headers or a test seam
checkDeps: fuzz/liba/fuzzPriv.cpp:2: "../../prog/liba/aPriv.h" is a private header of liba; use its public headers or a test seam
checkDeps: bench/liba/benchPriv.cpp:1: "liba/aPriv.h" is a private header of liba; use its public headers or a test seam
checkDeps: 2 units, 7 files, 8 files outside prog/, 7 problems'
if [ $status -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "bad tree: exit $status, expected 1; output:"; echo "$out"; fail=1
fi

# The layer table: each library has a row, and declares only those of the rows below (or of its own, where the
# row is shared). One case a line: the table, then the check's first line.
while IFS='|' read -r layers first; do
  out=$(LAYERS=$layers check_with "$good" "$tmp/good.txt" 2>&1)
  status=$?
  if [ "$first" = "0 problems" ]; then
    want="checkDeps: 2 units, 6 files, 4 files outside prog/, 0 problems"
    [ $status -eq 0 ] && [ "$out" = "$want" ] && continue
  else
    [ $status -eq 1 ] && [ "$(echo "$out" | head -n 1)" = "checkDeps: $first" ] && continue
  fi
  echo "layers $layers: exit $status, expected '$first'; output:"; echo "$out"; fail=1
done << 'CASES'
[("b", OWN, ("libb",))]|liba: a library of prog/ with no row in LAYERS
[("a", OWN, ("liba",)), ("b", OWN, ("libb",))]|libb declares liba, which is in a layer above it
[("ab", OWN, ("liba", "libb"))]|libb declares liba, which is in its own layer
[("ab", SHARED, ("liba", "libb"))]|0 problems
[("c", OWN, ("libc",)), ("b", OWN, ("libb",)), ("a", OWN, ("liba",))]|LAYERS names libc, which is no library
CASES

# Floors: a library whose folder lies in another library's folder is a floor of it; a floor's private header
# reaches its face and the other floors, and no library outside the face's folder.
floors=$tmp/floors
mk "$floors/prog/libf/f.h" '#pragma once
// The face: what everyone may include.
#include "libf/low/low.h"'
mk "$floors/prog/libf/f.cpp" '#include "libf/f.h"'
mk "$floors/prog/libf/low/low.h" '#pragma once
// Private to libf'"'"'s floors.
int low();'
mk "$floors/prog/libf/low/low.cpp" '#include "libf/low/low.h"'
mk "$floors/prog/libf/high/high.cpp" '// A floor above reaches the private header of the floor below.
#include "libf/low/low.h"'
mk "$floors/prog/libo/o.cpp" '#include "libf/f.h"
#include "libf/low/low.h"'
cat > "$tmp/floors.txt" << MANIFEST
unit libf library $floors/prog/libf
sources libf $floors/prog/libf/f.cpp $floors/prog/libf/f.h
deps libf libhigh liblow
public libf
unit liblow library $floors/prog/libf/low
sources liblow $floors/prog/libf/low/low.cpp
deps liblow
public liblow
unit libhigh library $floors/prog/libf/high
sources libhigh $floors/prog/libf/high/high.cpp
deps libhigh liblow
public libhigh
unit libo library $floors/prog/libo
sources libo $floors/prog/libo/o.cpp
deps libo libf liblow
public libo
MANIFEST
out=$(LAYERS='[("o", OWN, ("libo",)), ("f", OWN, ("libf",)), ("high", OWN, ("libhigh",)), ("low", OWN, ("liblow",))]' \
  check_with "$floors" "$tmp/floors.txt" 2>&1)
status=$?
expected='checkDeps: prog/libo/o.cpp:2: libo includes "libf/low/low.h", a private header of liblow
checkDeps: 4 units, 6 files, 0 files outside prog/, 1 problems'
if [ $status -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "floors: exit $status, expected 1; output:"; echo "$out"; fail=1
fi

python3 "$check" "$good" > /dev/null 2>&1
status=$?
if [ $status -ne 2 ]; then echo "no manifest: exit $status, expected 2"; fail=1; fi
exit $fail
