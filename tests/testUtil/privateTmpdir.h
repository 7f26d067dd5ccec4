#pragma once
// Points TMPDIR at a fresh folder of its own for the object's life and puts the old value back after.
// Code that treats TMPDIR as a trusted place then sees everything else as outside it, a build tree
// under /tmp included.

#include "tests/testUtil/tempFolder.h"

#include <string>

namespace testutil
{
class PrivateTmpdir
{
public:
  PrivateTmpdir();
  ~PrivateTmpdir();
  PrivateTmpdir(const PrivateTmpdir &) = delete;
  PrivateTmpdir &operator=(const PrivateTmpdir &) = delete;

  const std::string &path() const { return folder.path; }

private:
  TempFolder folder{"sk_private_tmp"};
  std::string previous;
  bool hadPrevious = false;
};
} // namespace testutil
