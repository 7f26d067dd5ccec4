#!/bin/sh
# The include check passes a tree whose tests include their headers as "tests/..." and names every bad
# include of another, one line each. The trees are made here: bad includes under tests/ would fail the
# check of the real tree.
set -u
check=$1
. "$(dirname "$0")/../../testUtil/fixtureTree.sh"

good=$tmp/good
mk "$good/prog/lib/api.h" '#pragma once'
mk "$good/prog/lib/api.cpp" '#include "lib/api.h"'
mk "$good/tests/testUtil/helper.h" '#pragma once
#include "lib/api.h"'
mk "$good/tests/lib/fixture.h" '#pragma once
#include "tests/testUtil/helper.h"'
mk "$good/tests/lib/test_api.cpp" '#include "lib/api.h"
#include "tests/lib/fixture.h"
#include <string>'
mk "$good/fuzz/lib/fuzzApi.cpp" '#include "fuzzLocal.h"'
mk "$good/fuzz/lib/fuzzLocal.h" '#pragma once'

out=$(python3 "$check" "$good" 2>&1)
status=$?
if [ $status -ne 0 ]; then
  echo "good tree: exit $status, expected 0:"; echo "$out"; fail=1
fi

bad=$tmp/bad
cp -r "$good" "$bad"
mk "$bad/tests/lib/test_beside.cpp" '#include "fixture.h"
#include "../testUtil/helper.h"
#include "tests/lib/gone.h"'
mk "$bad/tests/lib/besideFixture.h" '#pragma once
#include "fixture.h"'
mk "$bad/fuzz/lib/fuzzTest.cpp" '#include "../../tests/lib/fixture.h"'
mk "$bad/prog/lib/leak.cpp" '#include "lib/api.h"
#include "tests/testUtil/helper.h"'

out=$(python3 "$check" "$bad" 2>&1)
status=$?
expected='tests/lib/besideFixture.h:2: "fixture.h" is a test header: include it as "tests/lib/fixture.h"
tests/lib/test_beside.cpp:1: "fixture.h" is a test header: include it as "tests/lib/fixture.h"
tests/lib/test_beside.cpp:2: "../testUtil/helper.h" is a test header: include it as "tests/testUtil/helper.h"
tests/lib/test_beside.cpp:3: "tests/lib/gone.h" names no file
fuzz/lib/fuzzTest.cpp:1: "../../tests/lib/fixture.h" is a test header: include it as "tests/lib/fixture.h"
prog/lib/leak.cpp:2: "tests/testUtil/helper.h": prog/ includes no test code'
if [ $status -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "bad tree: exit $status, expected 1; output:"; echo "$out"; fail=1
fi

for args in "" "$tmp/none" "--bogus"; do
  python3 "$check" $args >/dev/null 2>&1
  status=$?
  if [ $status -ne 2 ]; then echo "arguments '$args': exit $status, expected 2"; fail=1; fi
done
python3 "$check" --help | grep -q '^Usage: checkTestIncludes.py SOURCE_DIR' || { echo "--help shows no usage"; fail=1; }
exit $fail
