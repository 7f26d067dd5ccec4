#pragma once
// Engine log lines of the launcher collected from any thread (requests and workers log off the main
// thread); they are kept out of the test's output.
#include "tests/testUtil/logLines.h"

namespace launcher_test
{
class LogLines : public testutil::LogLines
{
public:
  LogLines() : testutil::LogLines(true) {}
};
} // namespace launcher_test
