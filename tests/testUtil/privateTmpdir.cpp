/*
 * Swaps TMPDIR for the object's life; the folder member is built first, so it lies under the old
 * TMPDIR, and an unset variable is kept apart from an empty one.
 */
#include "tests/testUtil/privateTmpdir.h"

#include <stdlib.h>

namespace testutil
{
PrivateTmpdir::PrivateTmpdir()
{
  const char *t = getenv("TMPDIR");
  hadPrevious = t != nullptr;
  if (t)
    previous = t;
  if (!folder.path.empty())
    setenv("TMPDIR", folder.path.c_str(), 1);
}

PrivateTmpdir::~PrivateTmpdir()
{
  if (hadPrevious)
    setenv("TMPDIR", previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
}
} // namespace testutil
